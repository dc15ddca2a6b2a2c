// The process record behind a process's two handles (the process and its
// primary thread): creation in order, the start gate's resume, waits, exit
// codes and termination.
//
// The creator resolves the program and plans its descriptors, then starts
// the keeper (plat_keeper.cpp), which starts the program; the program
// closes what it must not hold, then blocks on the gate. Resume sends one
// byte through the gate with the write end of the exec-error pipe, which
// only the program ever holds: a successful exec closes it, a failed one
// writes the errno. Whether the program has ended is seen through its own
// pidfd and its keeper's report; where the system gives no pidfd, a wait
// also looks at the program each slice (its stat file held open), so that
// a keeper that is stopped, frozen or gone holds no wait.
#include "platform/plat_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_process_priv.h"
#include "platform/plat_sync.h"
#include "platform/plat_time.h"

// How long resume waits for the program's exec to be told; a program
// stopped at its gate is left to run on.
static const int k_exec_ms = 5000;
// How soon a wait looks again at a program without a pidfd while it runs:
// its keeper's report wakes the wait at once, and this look sees an end
// that a keeper stopped or frozen cannot report, by the supervisor's next
// slice. While the code is pending it is looked for sooner.
static const int k_look_ms = 3000;
static const int k_pending_ms = 100;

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

// The record's only writer of life and exit_code: moves life forward,
// never back, with the code when it moves to PROC_ENDED_WITH_CODE. Once
// ended, the program's pidfd leaves the wait object, which it would keep
// readable while the code is pending; call under p->lock.
static void proc_move(plat_proc* p, proc_life to, uint32_t code) {
  if (to <= p->life) return;
  if (p->life == PROC_RUNNING && p->program.pidfd >= 0) epoll_ctl(p->wait_fd, EPOLL_CTL_DEL, p->program.pidfd, nullptr);
  p->life = to;
  if (to == PROC_ENDED_WITH_CODE) p->exit_code = code;
}

// The code of a wait status (or of the keeper's report of one).
static uint32_t code_of(const plat_proc* p, bool exited, int value) {
  if (exited) return (uint32_t)value;
  return p->term_sent ? p->term_code : 128u + (uint32_t)value;
}

// The one look every reader makes, under p->lock: the keeper's report,
// else the program itself. A status seen (the report, the zombie) ends the
// record with its code; an end without one leaves the code pending while
// the keeper may still report it, and given up on (0xFFFFFFFF, or the
// terminate's code) once the keeper is gone. A keeper gone while the
// program runs is left out of the wait object, and the program has the
// keeper's death as its own (it may have dropped that signal with its
// credentials) where its pidfd reaches it. Returns whether the keeper is
// still there to act on orders.
static bool proc_look(plat_proc* p) {
  keeper_status st{};
  keeper_said said = keeper_peek_status(p->keeper_fd, &st);
  if (p->life == PROC_ENDED_WITH_CODE) return said != KEEPER_SAID_GONE;
  if (said == KEEPER_SAID_STATUS) {
    proc_move(p, PROC_ENDED_WITH_CODE, code_of(p, st.exited, st.value));
    return true;
  }
  pidref_seen seen = pidref_look_at(&p->program);
  bool gone = said == KEEPER_SAID_GONE;
  if (gone) {
    epoll_ctl(p->wait_fd, EPOLL_CTL_DEL, p->keeper_fd, nullptr);
    if (seen.look == PIDREF_RUNS) pidref_signal(p->program, SIGKILL, 0);
  }
  if (seen.look == PIDREF_ENDED && seen.status_known) {
    int s = seen.status;
    proc_move(p, PROC_ENDED_WITH_CODE, code_of(p, WIFEXITED(s), WIFEXITED(s) ? WEXITSTATUS(s) : WTERMSIG(s)));
  } else if (seen.look == PIDREF_ENDED || seen.look == PIDREF_GONE) {
    proc_move(p, gone ? PROC_ENDED_WITH_CODE : PROC_ENDED_CODE_PENDING, p->term_sent ? p->term_code : 0xFFFFFFFFu);
  }
  return !gone;
}

// The keeper, our child, exits on its own once its socket closes (having
// ended what was left, when armed); it is reaped then.
void plat_proc_unref(plat_proc* p) {
  {
    std::lock_guard<std::mutex> guard(p->lock);
    if (--p->refs > 0) return;
  }
  for (int fd : {p->gate_fd, p->err_read, p->err_write, p->wait_fd, p->keeper_fd})
    if (fd >= 0) close(fd);  // a child never resumed ends at its closed gate
  pidref_close(&p->program);
  keeper_reap_later(p->keeper.pid, p->keeper.pidfd);
  delete p;
}

// Ends the program through its pidfd, else by its keeper (continued if it
// was stopped, so that it hears it), which alone reaps the program and so
// never hits a later process under its pid. False when nothing could act:
// no pidfd and the keeper gone, or a pidfd whose process has ended.
bool plat_proc_kill(plat_proc* p, uint32_t code) {
  std::lock_guard<std::mutex> guard(p->lock);
  bool keeper_there = proc_look(p);
  if (p->life != PROC_RUNNING) return false;
  bool sent = pidref_signal(p->program, SIGKILL, 0);
  if (!sent && keeper_there && !(p->program.pidfd >= 0 && errno == ESRCH)) {
    keeper_send(p->keeper_fd, KEEPER_KILL);
    pidref_signal(p->keeper, SIGCONT, 0);
    sent = true;
  }
  if (sent && !p->term_sent) {
    p->term_sent = true;
    p->term_code = code;
  }
  return sent;
}

void plat_proc_end_job(plat_proc* p) {
  std::lock_guard<std::mutex> guard(p->lock);
  pidref_end_group(p->program);
  keeper_send(p->keeper_fd, KEEPER_END);
  pidref_signal(p->keeper, SIGCONT, 0);  // a stopped keeper hears it too
}

void plat_proc_tell_keeper(plat_proc* p, char what) {
  std::lock_guard<std::mutex> guard(p->lock);
  keeper_send(p->keeper_fd, what);
}

int plat_proc_look_ms(plat_handle h) {
  plat_proc* p = plat_proc_of(h);
  if (!p) return -1;
  std::lock_guard<std::mutex> guard(p->lock);
  if (p->life == PROC_ENDED_WITH_CODE) return 0;
  if (p->life == PROC_ENDED_CODE_PENDING) return k_pending_ms;
  return p->program.pidfd >= 0 ? -1 : k_look_ms;
}

static uint32_t process_try(plat_handle h) {
  plat_proc* p = plat_proc_of(h);
  std::lock_guard<std::mutex> guard(p->lock);
  proc_look(p);
  return p->life == PROC_ENDED_WITH_CODE ? PLAT_WAIT_OBJECT_0 : PLAT_WAIT_TIMEOUT;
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
  proc_look(p);
  *code = p->life == PROC_ENDED_WITH_CODE ? p->exit_code : PLAT_STILL_ACTIVE;
  return true;
}

uint32_t plat_process_id(plat_handle process) {
  plat_proc* p = plat_proc_of(process);
  return p ? (uint32_t)p->program.pid : 0;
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

// ---- resume ----

// Sends the gate's byte with the exec-error pipe's write end.
static bool open_gate(int gate, int err_write) {
  char go = 'R';
  iovec iov = {&go, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = room;
  m.msg_controllen = sizeof room;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &err_write, sizeof(int));
  ssize_t w;
  while ((w = sendmsg(gate, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return w == 1;
}

// What the exec-error pipe tells within a bound: 0 when the program has
// exec'd (or is held before its exec: it runs on), else the Windows error.
static uint32_t exec_result(int err_read) {
  if (!plat_fd_readable_within(err_read, k_exec_ms)) return 0;
  int child_errno = 0;
  ssize_t n;
  while ((n = read(err_read, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  return n == (ssize_t)sizeof child_errno ? plat_creation_error(child_errno) : 0;
}

uint32_t plat_thread_resume(plat_handle thread) {
  plat_proc* p = (plat_proc*)plat_object_data(thread, &k_primary_thread_ops);
  if (!p) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return 0xFFFFFFFFu;
  }
  int gate, err_read, err_write;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    if (p->gate_fd < 0) return 0;
    gate = p->gate_fd;
    err_read = p->err_read;
    err_write = p->err_write;
    p->gate_fd = p->err_read = p->err_write = -1;
  }
  // No lock is held from here: nothing below waits on the keeper, and the
  // wait on the program is bounded.
  bool opened = open_gate(gate, err_write);
  close(err_write);
  close(gate);
  uint32_t err = opened ? exec_result(err_read) : (uint32_t)PLAT_ERROR_PROCESS_ABORTED;  // gone from its gate
  close(err_read);
  if (err) {
    plat_set_last_error(err);
    return 0xFFFFFFFFu;
  }
  return 1;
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

// The descriptors of a handle list; 0, or 6 for a handle that names no open
// descriptor, 87 for one that is not inheritable.
static uint32_t listed_fds(const uint32_t* handles, size_t count, std::vector<int>* fds) {
  for (size_t i = 0; i < count; i++) {
    int fd = plat_file_handle_fd(handles[i]);
    int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    if (flags < 0) return PLAT_ERROR_INVALID_HANDLE;
    if (flags & FD_CLOEXEC) return PLAT_ERROR_INVALID_PARAMETER;
    if (fd >= 3) fds->push_back(fd);
  }
  return 0;
}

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
  const uint32_t* handles = nullptr;
  size_t count = 0;
  if (ex && plat_proc_attr_handles(ex->attributes, &handles, &count)) return listed_fds(handles, count, inherit);
  *inherit = inheritable_fds();
  return 0;
}


// The wait object: readable when the program has ended (its pidfd) or the
// keeper's socket has something (its last packet, or its end).
static int make_wait_fd(int program_fd, int sock) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return -1;
  for (int fd : {program_fd, sock}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (fd >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(ep);
      return -1;
    }
  }
  return ep;
}

// The two handles over one record: 0, or the Windows error. When either
// cannot be made, the other is closed again, and with the record the gate:
// the program ends there.
static uint32_t make_process_handles(keeper_started& ks, int gate_fd, const int err_pipe[2],
                                     plat_process_information* pi) {
  plat_proc* p = new (std::nothrow) plat_proc();
  int wait_fd = p ? make_wait_fd(ks.program.pidfd, ks.sock) : -1;
  if (wait_fd < 0) {
    uint32_t err = p ? plat_error_from_errno(errno) : (uint32_t)PLAT_ERROR_NOT_ENOUGH_MEMORY;
    delete p;
    for (int fd : {ks.sock, gate_fd, err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
    pidref_close(&ks.program);
    keeper_reap_later(ks.keeper.pid, ks.keeper.pidfd);
    return err;
  }
  p->refs = 2;
  p->program = ks.program;
  p->keeper = ks.keeper;
  p->keeper_fd = ks.sock;
  p->wait_fd = wait_fd;
  p->gate_fd = gate_fd;
  p->err_read = err_pipe[0];
  p->err_write = err_pipe[1];
  p->life = PROC_RUNNING;
  pi->process = plat_object_new(&k_process_ops, wait_fd, nullptr, p);
  pi->thread = plat_object_new(&k_primary_thread_ops, wait_fd, nullptr, p);
  if (pi->process && pi->thread) {
    pi->pid = pi->tid = (uint32_t)ks.program.pid;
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
  k.args = plat_split_command_line(command_line);
  uint32_t err = plat_resolve_program(k.args[0], &k.path);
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
    err = plat_creation_error(errno);
    close_pair(gate);
    return fail(err);
  }
  gate[0] = plat_fd_above_std(gate[0]);
  gate[1] = plat_fd_above_std(gate[1]);
  k.cwd = current_dir && *current_dir ? current_dir : nullptr;
  k.gate_fd = gate[0];
  k.nice = nice_of(flags, &k.set_nice);

  keeper_started ks{};
  err = keeper_start(k, &ks);
  close(gate[0]);
  if (err) {
    close(gate[1]);
    close_pair(errp);
    return fail(err);
  }
  if ((err = make_process_handles(ks, gate[1], errp, pi))) return fail(err);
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

