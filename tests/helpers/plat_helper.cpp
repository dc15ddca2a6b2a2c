// A second process for the platform tests: uses named objects and the
// registry under the same QX_SYSTEM_ROOT as the test that starts it.
//
//   plat_helper set NAME           open the named event and set it (exit 2: not found)
//   plat_helper create NAME        create a manual-reset event; exit 1 when it
//                                  existed, plus 2 when it was signalled
//   plat_helper create-set-die NAME  create and set an event, then die holding it
//   plat_helper hold MUTEX         take the named mutex, print "held", wait for
//                                  standard input to close, then die holding it
//   plat_helper create-hold-die MUTEX  take the named mutex, then die holding it
//   plat_helper try MUTEX MS       take the named mutex within MS: exit 0 taken,
//                                  1 abandoned, 2 time-out, 3 failure
//   plat_helper wait NAME MS       create a manual-reset event and wait MS for it:
//                                  exit 0 set, 2 time-out, 3 failure
//   plat_helper use NAME N         use named objects N times: open and close the
//                                  event NAME, make, set and close an event of
//                                  its own, take and release "Global\qel_lock"
//   plat_helper regwrite KEY PREFIX N  write N values PREFIX0.. to KEY
//   plat_helper spawn CMDLINE      check that processes can be created, create
//                                  CMDLINE and wait for it; prints "check E
//                                  create E exit CODE", exit 0 when it ran
//   plat_helper keeper             check that processes can be created; prints
//                                  "E ROAD", the keeper's road (or each tried)
//   plat_helper exit-reaping N RUN EXIT  start N programs that run RUN,
//                                  RUN + 1, ... ms, close their handles at once (the reaper
//                                  takes their keepers), print "exiting"
//                                  after EXIT ms and return from main
//   plat_helper fork-exit N        start a program and close its handles, let
//                                  the reaper go idle, then fork N copies that
//                                  each exit normally; exit 0 when all ended
//                                  within 10 s, else the number that hung
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <vector>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/plat_process.h"
#include "platform/plat_registry.h"
#include "platform/plat_sync.h"

static int helper_set(const char* name) {
  plat_handle h = plat_event_open(name);
  if (!h) return 2;
  return plat_event_set(h) && plat_close(h) ? 0 : 3;
}

static int helper_create(const char* name) {
  bool existed = false;
  plat_handle h = plat_event_create(name, true, false, &existed);
  if (!h) return 3;
  bool set = plat_wait(h, 0) == PLAT_WAIT_OBJECT_0;
  plat_close(h);
  return (existed ? 1 : 0) + (set ? 2 : 0);
}

static int helper_create_set_die(const char* name) {
  plat_handle h = plat_event_create(name, true, false, nullptr);
  if (!h || !plat_event_set(h)) return 3;
  _exit(0);
}

static int helper_hold(const char* name) {
  plat_handle m = plat_mutex_create(name, nullptr, nullptr);
  if (!m || plat_wait(m, PLAT_INFINITE) > PLAT_WAIT_ABANDONED_0) return 3;
  printf("held\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

static int helper_create_hold_die(const char* name) {
  plat_handle m = plat_mutex_create(name, nullptr, nullptr);
  if (!m || plat_wait(m, 0) != PLAT_WAIT_OBJECT_0) return 3;
  _exit(0);
}

static int helper_try(const char* name, uint32_t ms) {
  plat_handle m = plat_mutex_create(name, nullptr, nullptr);
  if (!m) return 3;
  uint32_t r = plat_wait(m, ms);
  if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_ABANDONED_0) plat_mutex_release(m);
  plat_close(m);
  return r == PLAT_WAIT_OBJECT_0 ? 0 : r == PLAT_WAIT_ABANDONED_0 ? 1 : r == PLAT_WAIT_TIMEOUT ? 2 : 3;
}

static int helper_wait(const char* name, uint32_t ms) {
  plat_handle h = plat_event_create(name, true, false, nullptr);
  if (!h) return 3;
  uint32_t r = plat_wait(h, ms);
  plat_close(h);
  return r == PLAT_WAIT_OBJECT_0 ? 0 : r == PLAT_WAIT_TIMEOUT ? 2 : 3;
}

static int helper_use(const char* name, int n) {
  plat_handle lock = plat_mutex_create("Global\\qel_lock", nullptr, nullptr);
  if (!lock) return 3;
  for (int i = 0; i < n; i++) {
    plat_handle shared = plat_event_create(name, true, false, nullptr);
    plat_handle own = plat_event_create("qx-helper-own", false, false, nullptr);
    if (!shared || !own || !plat_event_set(own) || plat_wait(own, 0) != PLAT_WAIT_OBJECT_0) return 3;
    plat_close(own);
    plat_close(shared);
    if (plat_wait(lock, 1000) > PLAT_WAIT_ABANDONED_0 || !plat_mutex_release(lock)) return 3;
  }
  plat_close(lock);
  return 0;
}

static int helper_regwrite(const char* path, const char* prefix, int n) {
  plat_hkey key;
  if (plat_reg_create_key(PLAT_HKLM, path, PLAT_KEY_ALL_ACCESS, &key, nullptr)) return 3;
  for (int i = 0; i < n; i++) {
    char name[64];
    snprintf(name, sizeof name, "%s%d", prefix, i);
    uint32_t v = (uint32_t)i;
    if (plat_reg_set_value(key, name, PLAT_REG_DWORD, &v, 4)) return 3;
  }
  plat_reg_close_key(key);
  return 0;
}

static int helper_spawn(const char* cmdline) {
  uint32_t check = plat_process_keeper_check(nullptr, 0);
  plat_startup_info si{};
  plat_process_information pi{};
  bool created = plat_process_create(cmdline, false, 0, nullptr, &si, &pi);
  uint32_t err = created ? 0 : plat_last_error(), code = 0xFFFFFFFFu;
  if (created) {
    plat_wait(pi.process, 30000);
    plat_process_exit_code(pi.process, &code);
    plat_close(pi.thread);
    plat_close(pi.process);
  }
  printf("check %u create %u exit %u\n", check, err, code);
  return created ? 0 : 1;
}

// Prints the keeper check's result and the road it took (or each tried).
static int helper_keeper() {
  char where[16384];
  uint32_t err = plat_process_keeper_check(where, sizeof where);
  printf("%u %s\n", err, where);
  return err ? 1 : 0;
}

// Starts "/bin/sh -c 'sleep S'" and closes both handles at once.
static bool start_and_let_go(const char* seconds) {
  char line[128];
  snprintf(line, sizeof line, "/bin/sh -c \"sleep %s\"", seconds);
  plat_startup_info si{};
  plat_process_information pi{};
  if (!plat_process_create(line, false, 0, nullptr, &si, &pi)) return false;
  plat_close(pi.thread);
  plat_close(pi.process);
  return true;
}

static int helper_exit_reaping(int n, int run_ms, int exit_ms) {
  for (int i = 0; i < n; i++) {
    char seconds[32];
    int ms = run_ms + i;  // their ends spread, one a millisecond
    snprintf(seconds, sizeof seconds, "%d.%03d", ms / 1000, ms % 1000);
    if (!start_and_let_go(seconds)) return 3;
  }
  usleep((useconds_t)exit_ms * 1000);
  printf("exiting\n");
  fflush(stdout);
  return 0;
}

static int helper_fork_exit(int n) {
  if (!start_and_let_go("0")) return 3;
  usleep(300 * 1000);  // its keeper has ended and was reaped: the reaper idles
  std::vector<pid_t> kids;
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid == 0) exit(0);  // a normal exit, static objects destroyed
    if (pid > 0) kids.push_back(pid);
  }
  int hung = 0;
  for (pid_t pid : kids) {
    int status = 0, waited = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 && waited < 10000) {
      usleep(10 * 1000);
      waited += 10;
    }
    if (waited >= 10000) {
      hung++;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  return hung;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "keeper") == 0) return helper_keeper();
  if (argc >= 5 && strcmp(argv[1], "exit-reaping") == 0)
    return helper_exit_reaping(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (argc >= 3 && strcmp(argv[1], "fork-exit") == 0) return helper_fork_exit(atoi(argv[2]));
  if (argc >= 3 && strcmp(argv[1], "set") == 0) return helper_set(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "spawn") == 0) return helper_spawn(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "create") == 0) return helper_create(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "create-set-die") == 0) return helper_create_set_die(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "hold") == 0) return helper_hold(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "create-hold-die") == 0) return helper_create_hold_die(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "try") == 0) return helper_try(argv[2], (uint32_t)atoi(argv[3]));
  if (argc >= 4 && strcmp(argv[1], "wait") == 0) return helper_wait(argv[2], (uint32_t)atoi(argv[3]));
  if (argc >= 4 && strcmp(argv[1], "use") == 0) return helper_use(argv[2], atoi(argv[3]));
  if (argc >= 5 && strcmp(argv[1], "regwrite") == 0)
    return helper_regwrite(argv[2], argv[3], atoi(argv[4]));
  fprintf(stderr, "plat_helper: unknown mode\n");
  return 64;
}
