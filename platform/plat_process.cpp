// Process creation with a start gate, exit codes, termination, thread
// attribute lists and the table of always-loaded modules.
//
// The creator resolves the program and plans its descriptors, then starts
// the keeper program (qx-keeper, whose image every program carries:
// plat_keeper_image.cpp) with posix_spawn, which neither copies this
// process nor runs any of its code in the child; the keeper stays our
// child. The keeper starts the program with vfork; the program closes what
// it must not hold, then blocks on the gate; resume writes one byte and
// reads the exec-error pipe, which closes on a successful exec. Whether the
// program has ended is seen through its own pidfd, so that a keeper that is
// stopped or gone holds no wait.
#include "platform/plat_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_process_priv.h"
#include "platform/plat_registry.h"
#include "platform/plat_sync.h"

extern char** environ;

static int pidfd_open_fd(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }
static int pidfd_signal(int fd, int sig) { return (int)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// ---- the process record ----

static uint32_t process_try(plat_handle h);
static void process_close(plat_handle h);
static const plat_object_ops k_process_ops = {"process", process_try, nullptr, process_close, nullptr};
static const plat_object_ops k_primary_thread_ops = {"thread", process_try, nullptr, process_close, nullptr};

plat_proc* plat_proc_of(plat_handle h) {
  plat_proc* p = (plat_proc*)plat_object_data(h, &k_process_ops);
  return p ? p : (plat_proc*)plat_object_data(h, &k_primary_thread_ops);
}

void plat_proc_ref(plat_proc* p) {
  std::lock_guard<std::mutex> guard(p->lock);
  p->refs++;
}

// Records how the program ended; call under p->lock.
static void proc_record(plat_proc* p, bool exited, int32_t value) {
  p->exited = true;
  if (exited) p->exit_code = (uint32_t)value;
  else p->exit_code = p->terminated ? p->term_code : 128u + (uint32_t)value;
}

// The keeper is gone (killed, say): the program is ended as it would have
// been with its keeper (it may have dropped the death signal with its
// credentials), and from now on only its pidfd is watched, so that no wait
// wakes again and again on the closed socket.
static void keeper_lost(plat_proc* p) {
  p->keeper_gone = true;
  epoll_ctl(p->wait_fd, EPOLL_CTL_DEL, p->keeper_fd, nullptr);
  pidfd_signal(p->pidfd, SIGKILL);
}

// Finds out whether the program has ended and how; call under p->lock.
// The program's pidfd says whether; the keeper's last packet says how
// (only peeked at, so the socket stays readable). A keeper that does not
// report within a moment (stopped) has not reaped the program: its status
// is read from the zombie. A program that ended after its keeper reports
// the recorded code, or 0xFFFFFFFF.
static void proc_poll(plat_proc* p) {
  if (p->exited) return;
  keeper_status st{};
  int said = keeper_peek_status(p->keeper_fd, &st);
  if (said > 0) return proc_record(p, st.exited, st.value);
  if (said < 0 && !p->keeper_gone) keeper_lost(p);
  struct pollfd ended = {p->pidfd, POLLIN, 0};
  if (poll(&ended, 1, 0) != 1) return;
  // A keeper that runs reaps the program and reports at once.
  if (!p->keeper_gone && keeper_await_status(p->keeper_fd, &st)) return proc_record(p, st.exited, st.value);
  int status = 0;
  if (!p->keeper_gone && keeper_zombie_status(p->pid, p->keeper_pid, &status))
    return proc_record(p, WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  p->exited = true;
  p->exit_code = p->terminated ? p->term_code : 0xFFFFFFFFu;
}

// The keeper, our child, exits on its own once its socket closes (having
// ended what was left, when armed); it is reaped then.
void plat_proc_unref(plat_proc* p) {
  {
    std::lock_guard<std::mutex> guard(p->lock);
    if (--p->refs > 0) return;
  }
  if (p->gate_fd >= 0) close(p->gate_fd);  // a child never resumed ends at its gate
  if (p->err_fd >= 0) close(p->err_fd);
  close(p->pidfd);
  close(p->wait_fd);
  close(p->keeper_fd);
  keeper_reap_later(p->keeper_pidfd);
  delete p;
}

bool plat_proc_kill(plat_proc* p, uint32_t code) {
  std::lock_guard<std::mutex> guard(p->lock);
  proc_poll(p);
  if (p->exited) return false;
  if (!p->terminated) {
    p->terminated = true;
    p->term_code = code;
  }
  return pidfd_signal(p->pidfd, SIGKILL) == 0 || errno == ESRCH;
}

void plat_proc_end_job(plat_proc* p) {
  std::lock_guard<std::mutex> guard(p->lock);
  keeper_end_group(p->pidfd, p->pid);
  char end = KEEPER_END;
  send(p->keeper_fd, &end, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void plat_proc_tell_keeper(plat_proc* p, char what) {
  std::lock_guard<std::mutex> guard(p->lock);
  send(p->keeper_fd, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static uint32_t process_try(plat_handle h) {
  plat_proc* p = plat_proc_of(h);
  std::lock_guard<std::mutex> guard(p->lock);
  proc_poll(p);
  return p->exited ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_TIMEOUT;
}

static void process_close(plat_handle h) { plat_proc_unref(plat_proc_of(h)); }

bool plat_process_terminate(plat_handle process, uint32_t code) {
  plat_proc* p = (plat_proc*)plat_object_data(process, &k_process_ops);
  if (!p) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  if (!plat_proc_kill(p, code)) {
    plat_set_last_error(PLAT_ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool plat_process_exit_code(plat_handle process, uint32_t* code) {
  plat_proc* p = (plat_proc*)plat_object_data(process, &k_process_ops);
  if (!p || !code) {
    plat_set_last_error(p ? PLAT_ERROR_INVALID_PARAMETER : PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> guard(p->lock);
  proc_poll(p);
  *code = p->exited ? p->exit_code : PLAT_STILL_ACTIVE;
  return true;
}

uint32_t plat_process_id(plat_handle process) {
  plat_proc* p = plat_proc_of(process);
  return p ? (uint32_t)p->pid : 0;
}

// Read once (log lines carry it); a forked child reads its own again.
static std::atomic<uint32_t> g_self_pid{0};

static void forget_self_pid() { g_self_pid.store(0, std::memory_order_relaxed); }

uint32_t plat_current_process_id() {
  uint32_t pid = g_self_pid.load(std::memory_order_relaxed);
  if (pid) return pid;
  static const int registered = pthread_atfork(nullptr, nullptr, forget_self_pid);
  (void)registered;
  pid = (uint32_t)getpid();
  g_self_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

uint64_t plat_process_page_fault_count() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return (uint64_t)u.ru_minflt;
}

uint32_t plat_thread_resume(plat_handle thread) {
  plat_proc* p = (plat_proc*)plat_object_data(thread, &k_primary_thread_ops);
  if (!p) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return 0xFFFFFFFFu;
  }
  std::lock_guard<std::mutex> guard(p->lock);
  if (p->gate_fd < 0) return 0;
  char go = 'R';
  ssize_t w = send(p->gate_fd, &go, 1, MSG_NOSIGNAL);
  close(p->gate_fd);
  p->gate_fd = -1;
  int child_errno = 0;
  ssize_t n;
  while ((n = read(p->err_fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(p->err_fd);
  p->err_fd = -1;
  if (w != 1 || n == (ssize_t)sizeof child_errno) {
    uint32_t err = w != 1 ? (uint32_t)PLAT_ERROR_ACCESS_DENIED
                   : child_errno == ENOEXEC ? (uint32_t)PLAT_ERROR_BAD_EXE_FORMAT
                                            : plat_error_from_errno(child_errno);
    plat_set_last_error(err);
    return 0xFFFFFFFFu;
  }
  return 1;
}

// ---- command line and program ----

// Splits a command line by the run-time's rules: the first element runs
// from quote to quote (or to a blank) without escapes; after it, 2n
// backslashes and a quote give n backslashes and toggle quoting, 2n + 1
// give n and a literal quote, other backslashes are literal, and two
// quotes inside quotes give one.
static std::vector<std::string> split_command_line(const char* s) {
  std::vector<std::string> args;
  std::string a;
  if (*s == '"') {
    for (s++; *s && *s != '"'; s++) a += *s;
    if (*s) s++;
  } else {
    for (; *s && *s != ' ' && *s != '\t'; s++) a += *s;
  }
  args.push_back(a);
  for (;;) {
    while (*s == ' ' || *s == '\t') s++;
    if (!*s) break;
    a.clear();
    bool quoted = false;
    for (; *s && (quoted || (*s != ' ' && *s != '\t')); s++) {
      size_t n = 0;
      while (s[n] == '\\') n++;
      if (n && s[n] == '"') {
        a.append(n / 2, '\\');
        s += n;
        if (n % 2) { a += '"'; continue; }
      } else if (n) {
        a.append(n, '\\');
        s += n - 1;
        continue;
      }
      if (*s != '"') a += *s;
      else if (quoted && s[1] == '"') a += '"', s++;
      else quoted = !quoted;
    }
    args.push_back(a);
  }
  return args;
}

static bool has_extension(const std::string& path) {
  size_t slash = path.rfind('/'), dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
}

// Whether the file starts as a program the system runs: an ELF image or a
// script with its interpreter line. One that cannot be read is left to exec.
static bool runnable_format(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  unsigned char head[4] = {0, 0, 0, 0};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return n >= 2 && head[0] == '#' && head[1] == '!';
}

// 0 when path can be run, else the Windows error of the attempt.
static uint32_t check_program(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOTDIR ? PLAT_ERROR_PATH_NOT_FOUND : PLAT_ERROR_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return PLAT_ERROR_ACCESS_DENIED;
  if (!runnable_format(path)) return PLAT_ERROR_BAD_EXE_FORMAT;
  return 0;
}

// Tries the name as given, then with ".exe"; the first error that is not
// "not found" wins.
static uint32_t try_program(const std::string& path, std::string* out) {
  uint32_t err = check_program(path);
  if (err && !has_extension(path)) {
    uint32_t e2 = check_program(path + ".exe");
    if (!e2) return *out = path + ".exe", 0;
    bool first_missing = err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND;
    if (first_missing && e2 != PLAT_ERROR_FILE_NOT_FOUND && e2 != PLAT_ERROR_PATH_NOT_FOUND) err = e2;
  }
  if (!err) *out = path;
  return err;
}

static std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

static uint32_t resolve_program(const std::string& name, std::string* out) {
  if (name.empty()) return PLAT_ERROR_FILE_NOT_FOUND;
  if (name.find('/') != std::string::npos) {
    uint32_t err = try_program(absolute(name), out);
    if (err == PLAT_ERROR_FILE_NOT_FOUND) {
      std::string dir = absolute(name.substr(0, name.rfind('/') + 1));
      struct stat st;
      if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) err = PLAT_ERROR_PATH_NOT_FOUND;
    }
    return err;
  }
  std::vector<std::string> dirs;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, (size_t)n);
    dirs.push_back(exe.substr(0, exe.rfind('/')));
  }
  dirs.push_back(absolute("."));
  const char* path = getenv("PATH");
  for (std::string rest = path ? path : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    std::string d = rest.substr(0, colon);
    if (!d.empty()) dirs.push_back(absolute(d));
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  uint32_t result = PLAT_ERROR_FILE_NOT_FOUND;
  for (const std::string& d : dirs) {
    uint32_t err = try_program(d + "/" + name, out);
    if (!err) return 0;
    if (err != PLAT_ERROR_FILE_NOT_FOUND && err != PLAT_ERROR_PATH_NOT_FOUND) result = err;
  }
  return result;
}

// ---- descriptors ----

// Every inheritable descriptor of this process from 3 up.
static std::vector<int> inheritable_fds() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  int own = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    char* end;
    long fd = strtol(e->d_name, &end, 10);
    if (*end || end == e->d_name || fd < 3 || fd == own) continue;
    int flags = fcntl((int)fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.push_back((int)fd);
  }
  closedir(d);
  return fds;
}

struct plat_proc_attr_list {
  uint32_t magic;
  uint32_t capacity;
  bool has_handles;
  const uint32_t* handles;
  size_t handle_bytes;
};
static const uint32_t k_attr_magic = 0x41545452;

// The descriptors of a handle list; 0, or 6 for a handle that names no open
// descriptor, 87 for one that is not inheritable.
static uint32_t listed_fds(const plat_proc_attr_list* list, std::vector<int>* fds) {
  for (size_t i = 0; i < list->handle_bytes / 4; i++) {
    int fd = plat_file_handle_fd(list->handles[i]);
    int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    if (flags < 0) return PLAT_ERROR_INVALID_HANDLE;
    if (flags & FD_CLOEXEC) return PLAT_ERROR_INVALID_PARAMETER;
    if (fd >= 3) fds->push_back(fd);
  }
  return 0;
}

// A close-on-exec descriptor numbered 3 or more (so that the child's
// rearranging of 0-2 never touches it).
static int above_std(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// ---- creation ----

static int nice_of(uint32_t flags, bool* given) {
  *given = true;
  if (flags & PLAT_IDLE_PRIORITY_CLASS) return 19;
  if (flags & PLAT_BELOW_NORMAL_PRIORITY_CLASS) return 10;
  if (flags & PLAT_NORMAL_PRIORITY_CLASS) return 0;
  if (flags & PLAT_ABOVE_NORMAL_PRIORITY_CLASS) return -5;
  if (flags & PLAT_HIGH_PRIORITY_CLASS) return -10;
  *given = false;
  return 0;
}

// The descriptors the child keeps (besides 0-2) and those it inherits.
static uint32_t plan_fds(bool inherit_handles, uint32_t flags, const plat_startup_info* si,
                         std::vector<int>* inherit) {
  if (!inherit_handles) return 0;
  const plat_startup_info_ex* ex = (flags & PLAT_EXTENDED_STARTUPINFO_PRESENT) ? (const plat_startup_info_ex*)si : nullptr;
  if (ex && ex->attributes && ex->attributes->has_handles) return listed_fds(ex->attributes, inherit);
  *inherit = inheritable_fds();
  return 0;
}

// What the keeper is told; its arguments are read by qx_keeper.cpp.
struct keeper_plan {
  std::string path;  // the program, resolved
  std::vector<std::string> args;
  const char* cwd;
  bool use_std;
  int std_src[3];
  std::vector<int> inherit;
  int gate_fd, err_fd;
  bool set_nice;
  int nice;
};

static std::vector<std::string> keeper_args(const keeper_plan& k, int sock) {
  std::vector<std::string> a = {"qx-keeper", std::to_string(sock), std::to_string(k.gate_fd),
                                std::to_string(k.err_fd), k.use_std ? "1" : "0"};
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
  for (int fd : {sock, k.gate_fd, k.err_fd, k.std_src[0], k.std_src[1], k.std_src[2]})
    if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, keeper.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

// What start_keeper gives: the keeper and the program it started.
struct keeper_start {
  int sock;
  pid_t keeper;
  int keeper_pidfd;
  pid_t program;
  int pidfd;
};

// Ends a keeper that did not answer as it should; it is reaped later.
static void end_keeper(int keeper_pidfd) {
  pidfd_signal(keeper_pidfd, SIGKILL);
  keeper_reap_later(keeper_pidfd);
}

// The Windows error of a first answer that did not come as it should: a
// keeper that ended before it answered tells why by its exit status.
static uint32_t first_answer_error(uint32_t err, int keeper_pidfd) {
  int status = 0;
  if (err && err != PLAT_ERROR_TIMEOUT && keeper_ended_status(keeper_pidfd, &status)) return plat_keeper_failure(status);
  return err;
}

// Starts the keeper, which starts the program: 0 with the keeper's socket,
// pid and pidfd and the program's pid and pidfd, or the Windows error. The
// keeper stays our child. On failure nothing is left: the keeper is ended
// (or ends by itself once the socket closes) and the program ends at its
// closed gate.
static uint32_t start_keeper(const keeper_plan& k, keeper_start* out) {
  std::string path;
  if (uint32_t err = plat_keeper_path(&path)) return err;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return plat_error_from_errno(errno);
  sv[0] = above_std(sv[0]);
  sv[1] = above_std(sv[1]);
  pid_t keeper = spawn_keeper(k, sv[1], path);
  close(sv[1]);
  if (keeper < 0) {
    close(sv[0]);
    return -keeper == ENOENT ? (uint32_t)PLAT_ERROR_MOD_NOT_LOADED : plat_creation_error(-keeper);
  }
  int keeper_pidfd = pidfd_open_fd(keeper);
  if (keeper_pidfd < 0) {
    int err = errno;
    kill(keeper, SIGKILL);  // our child, not reaped yet: the pid is still its
    while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(sv[0]);
    return plat_error_from_errno(err);
  }
  int32_t got = -EAGAIN;
  uint32_t err = first_answer_error(keeper_first_answer(sv[0], &got), keeper_pidfd);
  int fd = -1;
  if (!err && got <= 0) err = plat_creation_error(got < 0 ? -got : EAGAIN);
  if (!err && (fd = pidfd_open_fd((pid_t)got)) < 0) err = plat_error_from_errno(errno);
  if (err) {
    end_keeper(keeper_pidfd);
    close(sv[0]);
    return err;
  }
  *out = keeper_start{sv[0], keeper, keeper_pidfd, (pid_t)got, fd};
  return 0;
}

// The wait object: readable when the program has ended or the keeper's
// socket has something (its last packet, or its end).
static int make_wait_fd(int pidfd, int sock) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  for (int fd : {pidfd, sock}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(ep);
      return -1;
    }
  }
  return ep;
}

// The two handles over one record: 0, or the Windows error. When either
// cannot be made, the other is closed again, and with the record the gate:
// the program ends there.
static uint32_t make_process_handles(const keeper_start& ks, int gate_fd, int err_fd,
                                     plat_process_information* pi) {
  plat_proc* p = new (std::nothrow) plat_proc();
  int wait_fd = p ? make_wait_fd(ks.pidfd, ks.sock) : -1;
  if (wait_fd < 0) {
    uint32_t err = p ? plat_error_from_errno(errno) : (uint32_t)PLAT_ERROR_NOT_ENOUGH_MEMORY;
    delete p;
    for (int fd : {ks.sock, ks.pidfd, gate_fd, err_fd}) close(fd);
    keeper_reap_later(ks.keeper_pidfd);
    return err;
  }
  p->refs = 2;
  p->pid = ks.program;
  p->pidfd = ks.pidfd;
  p->keeper_pid = ks.keeper;
  p->keeper_pidfd = ks.keeper_pidfd;
  p->keeper_fd = ks.sock;
  p->wait_fd = wait_fd;
  p->gate_fd = gate_fd;
  p->err_fd = err_fd;
  pi->process = plat_object_new(&k_process_ops, wait_fd, nullptr, p);
  pi->thread = plat_object_new(&k_primary_thread_ops, wait_fd, nullptr, p);
  if (pi->process && pi->thread) {
    pi->pid = pi->tid = (uint32_t)ks.program;
    return 0;
  }
  for (plat_handle* h : {&pi->process, &pi->thread}) {
    if (*h) plat_close(*h);
    else plat_proc_unref(p);
    *h = nullptr;
  }
  return PLAT_ERROR_NOT_ENOUGH_MEMORY;
}

static bool fail(uint32_t err) {
  plat_set_last_error(err);
  return false;
}

static void close_pair(int fds[2]) {
  for (int i = 0; i < 2; i++)
    if (fds[i] >= 0) close(fds[i]);
}

bool plat_process_create(const char* command_line, bool inherit_handles, uint32_t flags,
                         const char* current_dir, const plat_startup_info* si,
                         plat_process_information* pi) {
  if (!command_line || !si || !pi) return fail(PLAT_ERROR_INVALID_PARAMETER);
  *pi = plat_process_information{};
  keeper_plan k{};
  k.args = split_command_line(command_line);
  uint32_t err = resolve_program(k.args[0], &k.path);
  if (err) return fail(err);
  struct stat st;
  if (current_dir && *current_dir && (stat(current_dir, &st) != 0 || !S_ISDIR(st.st_mode)))
    return fail(PLAT_ERROR_DIRECTORY);
  if ((err = plan_fds(inherit_handles, flags, si, &k.inherit))) return fail(err);
  k.use_std = (si->flags & PLAT_STARTF_USESTDHANDLES) != 0;
  int* std_src = k.std_src;
  std_src[0] = plat_file_handle_fd(si->std_input);
  std_src[1] = plat_file_handle_fd(si->std_output);
  std_src[2] = plat_file_handle_fd(si->std_error);
  if (!k.use_std) std_src[0] = std_src[1] = std_src[2] = -1;
  // A standard handle is the child's 0-2; it needs no second copy.
  k.inherit.erase(std::remove_if(k.inherit.begin(), k.inherit.end(),
                                 [&](int fd) { return fd == std_src[0] || fd == std_src[1] || fd == std_src[2]; }),
                  k.inherit.end());

  int gate[2] = {-1, -1}, errp[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
    err = plat_error_from_errno(errno);
    close_pair(gate);
    return fail(err);
  }
  for (int i = 0; i < 2; i++) gate[i] = above_std(gate[i]), errp[i] = above_std(errp[i]);
  k.cwd = current_dir && *current_dir ? current_dir : nullptr;
  k.gate_fd = gate[0];
  k.err_fd = errp[1];
  k.nice = nice_of(flags, &k.set_nice);

  keeper_start ks{};
  err = start_keeper(k, &ks);
  close(gate[0]);
  close(errp[1]);
  if (err) {
    close(gate[1]);
    close(errp[0]);
    return fail(err);
  }
  if ((err = make_process_handles(ks, gate[1], errp[0], pi))) return fail(err);
  if (!(flags & PLAT_CREATE_SUSPENDED)) plat_thread_resume(pi->thread);
  return true;
}

uint32_t plat_get_current_directory(uint32_t size, char* out) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    plat_set_last_error(plat_error_from_errno(errno));
    return 0;
  }
  size_t n = strlen(cwd);
  if (!out || n + 1 > size) return (uint32_t)n + 1;
  memcpy(out, cwd, n + 1);
  return (uint32_t)n;
}

bool plat_set_current_directory(const char* path) {
  if (path && chdir(path) == 0) return true;
  plat_set_last_error(path ? plat_error_from_errno(errno) : PLAT_ERROR_INVALID_PARAMETER);
  return false;
}

// ---- thread attribute lists ----

bool plat_initialize_proc_thread_attribute_list(plat_proc_attr_list* list, uint32_t count,
                                                uint32_t flags, size_t* size) {
  if (!size || flags != 0 || count != 1) return fail(PLAT_ERROR_INVALID_PARAMETER);
  if (!list || *size < sizeof(plat_proc_attr_list)) {
    *size = sizeof(plat_proc_attr_list);
    return fail(PLAT_ERROR_INSUFFICIENT_BUFFER);
  }
  *list = plat_proc_attr_list{k_attr_magic, count, false, nullptr, 0};
  return true;
}

static std::atomic<uint32_t> g_attribute_error{0};

void plat_proc_attribute_fail_with(uint32_t error) { g_attribute_error = error; }

bool plat_update_proc_thread_attribute(plat_proc_attr_list* list, uint32_t flags,
                                       uintptr_t attribute, void* value, size_t size,
                                       void* previous, size_t* return_size) {
  if (g_attribute_error) return fail(g_attribute_error);
  if (!list || list->magic != k_attr_magic || flags != 0 || previous || return_size)
    return fail(PLAT_ERROR_INVALID_PARAMETER);
  if (attribute != PLAT_PROC_THREAD_ATTRIBUTE_HANDLE_LIST) return fail(PLAT_ERROR_NOT_SUPPORTED_ATTR);
  if (!value || size == 0 || size % 4 != 0) return fail(PLAT_ERROR_INVALID_PARAMETER);
  list->has_handles = true;
  list->handles = (const uint32_t*)value;
  list->handle_bytes = size;
  return true;
}

void plat_delete_proc_thread_attribute_list(plat_proc_attr_list* list) {
  if (list) list->magic = 0;
}

// ---- always-loaded modules ----

struct plat_loaded_module {
  const char* name;
};
static plat_loaded_module g_kernel32 = {"KERNEL32.DLL"};
static plat_loaded_module g_advapi32 = {"ADVAPI32.DLL"};
struct module_export {
  plat_loaded_module* module;
  const char* name;
  void* address;
  bool hidden;
};
static module_export g_exports[] = {
    {&g_kernel32, "InitializeProcThreadAttributeList", (void*)&plat_initialize_proc_thread_attribute_list, false},
    {&g_kernel32, "UpdateProcThreadAttribute", (void*)&plat_update_proc_thread_attribute, false},
    {&g_kernel32, "DeleteProcThreadAttributeList", (void*)&plat_delete_proc_thread_attribute_list, false},
    {&g_advapi32, "RegDeleteTreeA", (void*)&plat_reg_delete_tree, false},
    {&g_advapi32, "RegDeleteKeyExA", (void*)&plat_reg_delete_key, false},
};
static std::mutex g_export_lock;

plat_module_handle plat_get_module_handle(const char* name) {
  if (name && strcasecmp(name, g_kernel32.name) == 0) return &g_kernel32;
  if (name && strcasecmp(name, g_advapi32.name) == 0) return &g_advapi32;
  plat_set_last_error(PLAT_ERROR_MOD_NOT_LOADED);
  return nullptr;
}

void* plat_get_proc_address(plat_module_handle module, const char* name) {
  std::lock_guard<std::mutex> guard(g_export_lock);
  for (module_export& e : g_exports)
    if (e.module == module && name && strcmp(e.name, name) == 0 && !e.hidden) return e.address;
  plat_set_last_error(PLAT_ERROR_PROC_MISSING);
  return nullptr;
}

void plat_hide_proc(const char* name, bool hidden) {
  std::lock_guard<std::mutex> guard(g_export_lock);
  for (module_export& e : g_exports)
    if (strcmp(e.name, name) == 0) e.hidden = hidden;
}
