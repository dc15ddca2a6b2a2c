// The creator's side of its keepers (qx-keeper): starting one, which
// starts the program, and reading what it says over its packet socket.
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_answer.h"
#include "platform/plat_orphans.h"
#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"

extern char** environ;

// How long creation waits for a keeper's first packet: a keeper answers
// within milliseconds, also on a loaded machine; one that does not is
// ended and the creation fails.
static const int k_first_answer_ms = 5000;
// How long a keeper that ended before it answered may take to be seen.
static const int k_ended_ms = 200;

static std::vector<std::string> keeper_args(const keeper_plan& k, int sock) {
  std::vector<std::string> a = {"qx-keeper", std::to_string(sock), std::to_string(k.gate_fd),
                                k.use_std ? "1" : "0"};
  for (int fd : k.std_src) a.push_back(std::to_string(fd));
  a.push_back(k.set_nice ? std::to_string(k.nice) : "-");
  a.push_back(k.cwd ? k.cwd : "");
  a.push_back(std::to_string(k.inherit.size()));
  for (int fd : k.inherit) a.push_back(std::to_string(fd));
  a.push_back(k.path);
  a.insert(a.end(), k.args.begin(), k.args.end());
  return a;
}

// posix_spawn of the keeper: the descriptors it needs are passed without
// close-on-exec (a dup2 onto itself clears the flag), every signal is at
// its default and none is blocked. Returns the pid, or -errno.
static pid_t spawn_keeper(const keeper_plan& k, int sock, const std::string& keeper) {
  std::vector<std::string> args = keeper_args(k, sock);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd : {sock, k.gate_fd, k.std_src[0], k.std_src[1], k.std_src[2]})
    if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = plat_spawn_listed(&pid, keeper.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

// The keeper's first packet: 0 with the program's pid (or -errno when the
// keeper could not start it), else the Windows error.
static uint32_t keeper_first_answer(int sock, int32_t* got) {
  if (!plat_fd_readable_within(sock, k_first_answer_ms)) return PLAT_ERROR_TIMEOUT;
  // Room for a larger packet, so that a status (the program ended before
  // it could send its pid) is told apart from a pid.
  union {
    int32_t pid;
    keeper_status status;
  } packet{};
  ssize_t n;
  while ((n = recv(sock, &packet, sizeof packet, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n < 0) return plat_creation_error(errno);
  if (n != (ssize_t)sizeof packet.pid) return PLAT_ERROR_PROCESS_ABORTED;  // its end, or its status
  *got = packet.pid;
  return 0;
}

// The Windows error of a first answer that did not come as it should: a
// keeper that ended before it answered tells why by its exit status.
static uint32_t first_answer_error(uint32_t err, pid_t keeper, int keeper_pidfd) {
  int status = 0;
  if (err && err != PLAT_ERROR_TIMEOUT && plat_child_ended_within(keeper, keeper_pidfd, k_ended_ms) &&
      plat_child_status(keeper, keeper_pidfd, &status))
    return plat_keeper_failure(status);
  return err;
}

// Ends a keeper that did not answer as it should; it is reaped later.
static void end_keeper(const plat_pidref& keeper) {
  pidref_signal(keeper, SIGKILL, 0);
  keeper_reap_later(keeper.pid, keeper.pidfd);
}

uint32_t keeper_start(const keeper_plan& k, keeper_started* out) {
  std::string path;
  if (uint32_t err = plat_keeper_path(&path)) return err;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return plat_creation_error(errno);
  sv[0] = plat_fd_above_std(sv[0]);
  sv[1] = plat_fd_above_std(sv[1]);
  pid_t keeper = spawn_keeper(k, sv[1], path);
  close(sv[1]);
  if (keeper < 0) {
    close(sv[0]);
    return -keeper == ENOENT ? (uint32_t)PLAT_ERROR_MOD_NOT_LOADED : plat_creation_error(-keeper);
  }
  // Without a pidfd (refused, none left) the keeper, our child, is known by
  // its pid, which stays its until we reap it.
  plat_pidref kr = {keeper, plat_pidfd_open(keeper), -1, 0, true};
  int32_t got = -EAGAIN;
  uint32_t err = first_answer_error(keeper_first_answer(sv[0], &got), keeper, kr.pidfd);
  // The program had started by now, and held its pid since.
  uint64_t born_by = plat_boot_ticks();
  if (!err && got < 0) err = plat_creation_error(-got);
  if (!err && got == 0) err = PLAT_ERROR_PROCESS_ABORTED;
  plat_pidref prog{};
  if (!err && !pidref_open_program((pid_t)got, born_by, &prog)) err = PLAT_ERROR_PROCESS_ABORTED;  // gone before its gate
  if (err) {
    end_keeper(kr);
    close(sv[0]);
    return err;
  }
  *out = keeper_started{sv[0], kr, prog};
  return 0;
}

keeper_said keeper_peek_status(int sock, keeper_status* st) {
  ssize_t n = recv(sock, st, sizeof *st, MSG_PEEK | MSG_DONTWAIT);
  if (n == (ssize_t)sizeof *st) return KEEPER_SAID_STATUS;
  if (n < 0 && plat_errno_answer(errno) != PLAT_GONE) return KEEPER_SAID_NOTHING_YET;  // or not known now
  // A short packet is no status; the end of the socket is the keeper's.
  return n > 0 ? KEEPER_SAID_NOTHING_YET : KEEPER_SAID_GONE;
}

void keeper_send(int sock, char what) { send(sock, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }

bool keeper_hung_up(int sock) {
  struct pollfd p = {sock, POLLRDHUP, 0};
  return sock >= 0 && poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}
