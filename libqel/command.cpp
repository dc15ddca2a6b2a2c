// The command runner. Each redirected stream gets a text-mode pipe and a
// worker thread (in an untimed run the calling thread reads the output
// itself); the child runs in a job of its own, which is ended with the
// command so that nothing it started outlives it. Captured output is
// capped. Every transfer watches the command: once it has exited and the
// linger time has passed (in a timed run at the latest at the time-out), a
// process it left holding a pipe is ended with the job. The command itself
// ended on its own, so the run answers its exit code with what was read,
// and the log tells which of its streams were still held. After the job
// has ended, a transfer whose pipe does not close within a short drain
// time gives up, so a run always ends.
#include "libqel/command.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_process.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_crt.h"
#include "platform/plat_process.h"
#include "platform/plat_sync.h"
#include "platform/plat_time.h"

enum : uint32_t {
  k_pipe_size = 0x10000,
  k_chunk = 4096,
  k_poll_ms = 100,
  k_default_linger_ms = 2000,
  k_drain_ms = 1000,
  // Input bytes per write: with each LF written as CR LF they fill at most
  // one page of the pipe, so a write after the wait never blocks.
  k_write_chunk = PLAT_CRT_PIPE_ATOM / 2,
};

static std::atomic<uint32_t> g_linger_ms{k_default_linger_ms};

void qel_command_set_linger_ms(uint32_t ms) { g_linger_ms = ms ? ms : (uint32_t)k_default_linger_ms; }

static int64_t now_ms() { return plat_perf_counter_ms(); }

// The streams of a run, as bits of its set of transfers still open.
constexpr uint32_t k_stream_in = 1, k_stream_out = 2, k_stream_err = 4;

// What the transfers of one run share: the child, and when they must end.
struct command_run {
  const wnq_process* child;
  int64_t deadline;                   // end of the time-out; 0 in an untimed run
  std::atomic<int64_t> exited_at{0};  // when a transfer first saw the child ended
  std::atomic<bool> ended{false};     // the job was ended (time-out or linger)
  std::atomic<int64_t> give_up_at{0};  // set once ended: the last moment to finish
  std::atomic<uint32_t> open{0};      // streams whose transfer still runs
  std::atomic<uint32_t> held{0};      // those still open when the linger ended the job
  std::atomic<int64_t> held_ms{0};    // how long after the command's exit that was
};

// Lets the transfers finish what the ended job leaves in the pipes.
static void transfers_drain(command_run* r) { r->give_up_at = now_ms() + k_drain_ms; }

// The command has exited; what it left behind still holds a pipe.
static void end_left_behind(command_run* r, int64_t exited, int64_t now) {
  if (r->ended.exchange(true)) return;
  r->held_ms = now - exited;
  r->held = r->open.load();
  plat_job_terminate(r->child->job, WNQ_KILL_EXIT_CODE);
  transfers_drain(r);
}

// Called by a transfer between its reads or writes; true when it must give
// up now (its pipe stayed open after the job ended).
static bool transfer_gives_up(command_run* r) {
  int64_t now = now_ms();
  int64_t give_up = r->give_up_at.load();
  if (give_up) return now >= give_up;
  int64_t exited = r->exited_at.load();
  if (!exited) {
    if (plat_wait(r->child->process, 0) != PLAT_WAIT_OBJECT_0) return false;
    int64_t none = 0;
    exited = r->exited_at.compare_exchange_strong(none, now) ? now : none;
  }
  int64_t limit = exited + (int64_t)g_linger_ms.load();
  if (r->deadline && r->deadline < limit) limit = r->deadline;
  if (now >= limit) end_left_behind(r, exited, now);
  return false;
}

// The result of a transfer that gave up: no failure when what the command
// left behind was ended, for the command had exited and what it wrote has
// been read.
static uint32_t given_up(const command_run* r) { return r->held ? 0 : (uint32_t)ECANCELED; }

// One stream: the parent's end of its pipe and its buffer.
struct pipe_work {
  int fd;
  qel_buffer* buf;
  const qel_buffer* input;
  command_run* run;
  uint32_t stream;   // its k_stream_* bit
  uint32_t dropped;  // bytes read beyond QEL_COMMAND_CAPTURE_MAX
};

// Ends a transfer with its result.
static uint32_t transfer_done(pipe_work* w, uint32_t result) {
  w->run->open &= ~w->stream;
  return result;
}

// Reads one chunk into the buffer, or drops it past the cap.
static int read_chunk(pipe_work* w) {
  qel_buffer* b = w->buf;
  if (b->length >= QEL_COMMAND_CAPTURE_MAX) {
    char scratch[k_chunk];
    int n = plat_crt_read(w->fd, scratch, k_chunk);
    if (n > 0) w->dropped += (uint32_t)n;
    return n;
  }
  uint32_t room = QEL_COMMAND_CAPTURE_MAX - b->length;
  qel_buffer_reserve(b, b->length + k_chunk);
  int n = plat_crt_read(w->fd, b->data + b->length, room < k_chunk ? room : (uint32_t)k_chunk);
  if (n > 0) b->length += (uint32_t)n;
  return n;
}

static uint32_t read_pipe(pipe_work* w) {
  for (;;) {
    if (transfer_gives_up(w->run)) return given_up(w->run);
    int ready = plat_crt_wait_readable(w->fd, k_poll_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return (uint32_t)errno;
    int n = read_chunk(w);
    if (n == 0) return 0;
    // EAGAIN: only a CR so far, which waits for what follows it.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return (uint32_t)errno;
  }
}

static uint32_t read_pipe_thread(void* arg) {
  pipe_work* w = (pipe_work*)arg;
  return transfer_done(w, read_pipe(w));
}

static bool benign(int err) { return err == EPIPE || err == EINVAL; }

// Writes the input in pieces that never block, so that the writer keeps
// watching the command; 0 or the error that ended the loop.
static int write_input(pipe_work* w) {
  for (uint32_t pos = 0; pos < w->input->length;) {
    if (transfer_gives_up(w->run)) return (int)given_up(w->run);
    int ready = plat_crt_wait_writable(w->fd, k_poll_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return errno;
    uint32_t left = w->input->length - pos;
    int n = plat_crt_write(w->fd, w->input->data + pos, left < k_write_chunk ? left : (uint32_t)k_write_chunk);
    if (n > 0) pos += (uint32_t)n;
    else if (n < 0 && errno == EINTR) continue;
    else return n < 0 ? errno : EIO;
  }
  return 0;
}

static uint32_t write_pipe_thread(void* arg) {
  pipe_work* w = (pipe_work*)arg;
  int err = write_input(w);
  if (benign(err)) err = 0;
  if (plat_crt_close(w->fd) != 0 && err == 0 && !benign(errno)) err = errno;
  w->fd = -1;
  return transfer_done(w, (uint32_t)err);
}

// ---- pipes ----

struct command_pipes {
  int in[2], out[2], err[2];  // -1 where a stream has no pipe
};

static void close_fd(int* fd) {
  if (*fd >= 0) plat_crt_close(*fd);
  *fd = -1;
}

static void close_pipes(command_pipes* p) {
  for (int* fd : {&p->in[0], &p->in[1], &p->out[0], &p->out[1], &p->err[0], &p->err[1]}) close_fd(fd);
}

// Opens a pipe whose end parent_end stays in this process: that end is not
// inheritable, so no child other than ours can hold it open.
static bool open_pipe(int fds[2], int parent_end, const char* id, const char* which, const char* program) {
  if (plat_crt_pipe(fds, k_pipe_size, PLAT_O_TEXT) == 0) {
    plat_set_handle_inherit(plat_get_osfhandle(fds[parent_end]), false);
    return true;
  }
  qel_log_write("qel_system_run_command_timed", QEL_LOG_ERROR, id, errno, false, "Unable to open %s pipe for '%s'",
                which, program);
  fds[0] = fds[1] = -1;
  return false;
}

static bool open_pipes(command_pipes* p, const qel_buffer* input, qel_buffer* output, qel_buffer* error,
                       const char* program) {
  *p = command_pipes{{-1, -1}, {-1, -1}, {-1, -1}};
  bool ok = (!input || open_pipe(p->in, 1, "QEL00200", "stdin", program)) &&
            (!output || open_pipe(p->out, 0, "QEL00201", "stdout", program)) &&
            (!error || open_pipe(p->err, 0, "QEL00202", "stderr", program));
  if (!ok) close_pipes(p);
  return ok;
}

// ---- workers ----

// Starts a worker thread; NULL when the system refuses it (a process limit
// reached counts every thread): the run then fails as a refused process
// start does, and the program goes on.
static qel_thread start_worker(qel_thread_fn fn, pipe_work* w, const char* id, const char* what,
                               const wnq_process* child, const char* program) {
  plat_handle t = nullptr;
  if (uint32_t err = wnq_system_create_thread(&t, fn, w)) {
    qel_log_write("qel_system_run_command_timed", QEL_LOG_ERROR, "QEL00212", (int)err, true,
                  "Unable to start thread for %s of '%s'", what, program);
    return nullptr;
  }
  qel_log_write("qel_system_run_command_timed", QEL_LOG_TRACE, id, 0, false, "Created thread %p for %s of %u",
                (void*)t, what, child->pid);
  return t;
}

static void log_transfer(uint32_t result, const char* id, const char* what, const char* program) {
  qel_log_write("qel_system_run_command_timed", result ? QEL_LOG_ERROR : QEL_LOG_TRACE, id, (int)result, false,
                "%s complete for '%s'", what, program);
}

static uint32_t join_worker(qel_thread t, const char* id, const char* what, const char* program) {
  if (!t) return 0;
  uint32_t result = qel_thread_join(t);
  log_transfer(result, id, what, program);
  return result;
}

static void log_dropped(const pipe_work* w, const char* what, const char* program) {
  if (w->dropped)
    qel_log_write("qel_system_run_command_timed", QEL_LOG_WARNING, "QEL00210", 0, false,
                  "%s of '%s' cut at %u bytes, %u more dropped", what, program, QEL_COMMAND_CAPTURE_MAX, w->dropped);
}

// Tells which streams of the command what it left behind still held when
// the linger ended it.
static void log_left_behind(const command_run* run, const char* program) {
  uint32_t held = run->held;
  if (!held) return;
  static const char* const names[] = {"input", "output", "error output"};
  char what[48] = "";
  for (uint32_t i = 0, n = 0; i < 3; i++) {
    if (!(held & (1u << i))) continue;
    held &= ~(1u << i);
    const char* sep = n++ == 0 ? "" : held ? ", " : " and ";
    qel_snprintf(what + strlen(what), sizeof what - strlen(what), "%s%s", sep, names[i]);
  }
  qel_log_write("qel_system_run_command_timed", QEL_LOG_WARNING, "QEL00213", 0, false,
                "Command '%s' had exited, but processes it left behind still held its %s %lld ms later: "
                "ended them with its job",
                program, what, (long long)run->held_ms.load());
}

// Ends whatever of the command's job still runs, then closes the child.
static void close_command_process(wnq_process* child) {
  plat_job_terminate(child->job, WNQ_KILL_EXIT_CODE);
  plat_process_terminate(child->process, WNQ_KILL_EXIT_CODE);
  plat_wait(child->process, PLAT_INFINITE);
  plat_close(child->process);
  plat_close(child->job);
  *child = wnq_process{};
}

// ---- running ----

// The streams of one run and their workers (NULL where none runs).
struct command_streams {
  pipe_work in, out, err;
  qel_thread in_t, out_t, err_t;
  uint32_t out_result;  // of an output read on the calling thread
};

// Hands each stream to its worker (an untimed run reads the output here);
// false when a worker could not be started, and nothing is read then.
static bool start_workers(command_streams* s, command_pipes* p, bool timed, const wnq_process* child,
                          const char* program) {
  bool started = true;
  if (s->in.input) {
    close_fd(&p->in[0]);
    s->in_t = start_worker(write_pipe_thread, &s->in, "QEL00203", "stdin write", child, program);
    started = started && s->in_t;
  }
  if (s->err.buf) {
    close_fd(&p->err[1]);
    s->err_t = start_worker(read_pipe_thread, &s->err, "QEL00204", "stderr read", child, program);
    started = started && s->err_t;
  }
  if (s->out.buf) {
    close_fd(&p->out[1]);
    if (timed) {
      s->out_t = start_worker(read_pipe_thread, &s->out, "QEL00208", "stdout read", child, program);
      started = started && s->out_t;
    } else if (started) {
      s->out_result = read_pipe_thread(&s->out);
      log_transfer(s->out_result, "QEL00205", "Stdout read", program);
    }
  }
  return started;
}

// Kills the command and its job; the transfers still open finish what the
// pipes hold and give up.
static void kill_command(command_run* run, wnq_process* child) {
  wnq_system_kill_process(child);
  run->ended = true;
  transfers_drain(run);
}

int32_t qel_system_run_command_ex(const char* program, int32_t argc, const char* const* argv,
                                  const char* cwd, uint32_t timeout_s, const qel_buffer* input,
                                  qel_buffer* output, qel_buffer* error, bool* failed) {
  bool timed = timeout_s != 0 && timeout_s != 0xFFFFFFFFu;
  if (failed) *failed = true;
  command_pipes p;
  if (!open_pipes(&p, input, output, error, program)) return -1;
  wnq_process child{};
  if (!wnq_system_create_process(program, argv, argc, cwd, WNQ_PRIORITY_NONE, true, p.in[0], p.out[1], p.err[1],
                                 &child)) {
    close_pipes(&p);
    return -1;
  }
  command_run run;
  run.child = &child;
  run.deadline = timed ? now_ms() + (int64_t)timeout_s * 1000 : 0;
  command_streams s{{p.in[1], nullptr, input, &run, k_stream_in, 0},
                    {p.out[0], output, nullptr, &run, k_stream_out, 0},
                    {p.err[0], error, nullptr, &run, k_stream_err, 0},
                    nullptr, nullptr, nullptr, 0};
  run.open = (input ? k_stream_in : 0) | (output ? k_stream_out : 0) | (error ? k_stream_err : 0);
  bool killed = false;
  uint32_t code = 0;
  if (!start_workers(&s, &p, timed, &child, program)) {
    kill_command(&run, &child);  // no worker moves its stream: the command cannot run
    killed = true;
  } else if (timed && !wnq_system_process_status_timed(timeout_s, &child, &code)) {
    qel_log_write("qel_system_run_command_timed", QEL_LOG_WARNING, "QEL00209", 0, false,
                  "Terminating unresponsive command '%s' after %u s of timeout", program, timeout_s);
    kill_command(&run, &child);
    killed = true;
  }
  uint32_t in_result = join_worker(s.in_t, "QEL00206", "Stdin write", program);
  uint32_t err_result = join_worker(s.err_t, "QEL00207", "Stderr read", program);
  uint32_t out_result = s.out_t ? join_worker(s.out_t, "QEL00205", "Stdout read", program) : s.out_result;
  log_dropped(&s.out, "Output", program);
  log_dropped(&s.err, "Error output", program);
  if (!killed) log_left_behind(&run, program);
  bool have_code = wnq_system_process_status_timed(0xFFFFFFFFu, &child, &code);
  if (have_code)
    qel_log_write("qel_system_run_command_timed", QEL_LOG_TRACE, "QEL00211", 0, false,
                  "Command '%s' ended with exit code 0x%08X", program, code);
  close_command_process(&child);
  bool ok = have_code && !killed && !in_result && !out_result && !err_result;
  p.in[1] = s.in.fd;  // the writer closed its end
  close_pipes(&p);
  if (failed) *failed = !ok;
  return ok ? (int32_t)code : -1;
}

int32_t qel_system_run_command_timed(const char* program, int32_t argc, const char* const* argv,
                                     const char* cwd, uint32_t timeout_s, const qel_buffer* input,
                                     qel_buffer* output, qel_buffer* error) {
  return qel_system_run_command_ex(program, argc, argv, cwd, timeout_s, input, output, error, nullptr);
}
