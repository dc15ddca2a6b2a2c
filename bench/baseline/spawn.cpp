// bench_spawn: what running a program costs through the command runner,
// beside the system's own posix_spawn + pipe + waitpid of the same program
// in the same run. It calls the system directly, as its baselines must.
// Processor time is that of this process and of everything it started,
// keepers included: it is a child subreaper, so keepers end as its children
// and are reaped (and counted) here. Each sample is the mean of a batch;
// the driver (scripts/bench) takes medians.
//
// Usage: bench_spawn RUNS BATCH > spawn.json
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/baseline/cpu_sample.h"
#include "libqel/buffer.h"
#include "libqel/command.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_process.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"

extern char** environ;

namespace {

const char* const k_true_argv[] = {"/bin/true", nullptr};
const char* const k_mib_argv[] = {"/usr/bin/head", "-c", "1048576", "/dev/zero", nullptr};

// The baseline: posix_spawn with standard output on a pipe, read as the
// runner reads it (a wait for input, then a 4 KiB piece into the end of a
// buffer that grows as the runner's does) to its end, waitpid.
void spawn_and_read(const char* const* argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, (char* const*)argv, environ) != 0) abort();
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  qel_buffer out{};
  for (;;) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    qel_buffer_reserve(&out, out.length + 4096);
    ssize_t n = read(fds[0], out.data + out.length, 4096);
    if (n <= 0) break;
    out.length += (uint32_t)n;
  }
  qel_buffer_free(&out);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
}

void run_through_runner(const char* const* argv) {
  int argc = 0;
  while (argv[argc + 1]) argc++;
  qel_buffer out{};
  if (qel_system_run_command_timed(argv[0], argc, argv + 1, nullptr, 30, nullptr, &out, nullptr) != 0) abort();
  qel_buffer_free(&out);
}

// Private memory of a keeper, in kB: the parent of a program created
// through the library, alone (its image not yet shared with another
// keeper, as with a single command) or while a second keeper runs beside it
// (so that the image counts as shared, as it is with many).
long keeper_private_kb(int keepers) {
  wnq_process p[2] = {};
  const char* args[] = {"30"};
  for (int i = 0; i < keepers; i++)
    if (!wnq_system_create_process("/bin/sleep", args, 1, nullptr, WNQ_PRIORITY_NONE, false, -1, -1, -1, &p[i])) abort();
  usleep(200 * 1000);
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", p[0].pid);
  FILE* f = fopen(path, "r");
  char line[512] = "";
  if (f && !fgets(line, sizeof line, f)) line[0] = '\0';
  if (f) fclose(f);
  const char* paren = strrchr(line, ')');
  long keeper = paren ? strtol(paren + 4, nullptr, 10) : 0;
  snprintf(path, sizeof path, "/proc/%ld/smaps_rollup", keeper);
  f = fopen(path, "r");
  long kb = 0;
  while (f && fgets(line, sizeof line, f)) {
    long v;
    if (sscanf(line, "Private_Clean: %ld", &v) == 1 || sscanf(line, "Private_Dirty: %ld", &v) == 1) kb += v;
  }
  if (f) fclose(f);
  for (int i = 0; i < keepers; i++) {
    wnq_system_kill_process(&p[i]);
    plat_close(p[i].process);
    plat_close(p[i].job);
  }
  reap_all();
  return kb;
}

void print_list(const char* name, const std::vector<double>& v, bool last = false) {
  printf("  \"%s\": [", name);
  for (size_t i = 0; i < v.size(); i++) printf("%s%.1f", i ? ", " : "", v[i]);
  printf("]%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 7;
  int batch = argc > 2 ? atoi(argv[2]) : 50;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  qel_log_config log = {};
  log.level = QEL_LOG_ERROR;
  log.use_stderr = 1;
  qel_log_configure(&log);
  if (!wnq_system_init()) return 1;  // the process lock, as the programs have it
  std::vector<double> spawn_true, runner_true, runner_big, spawn_mib, runner_mib, keeper_kb, lone_keeper_kb;
  const size_t big = (size_t)256 << 20;
  if (argc > 3 && strcmp(argv[3], "runner") == 0) {  // for a profile of the runner alone
    for (int r = 0; r < runs; r++) printf("%.1f\n", sample(batch, [] { run_through_runner(k_true_argv); }));
    return 0;
  }
  for (int r = 0; r < runs; r++) {
    spawn_true.push_back(sample(batch, [] { spawn_and_read(k_true_argv); }));
    runner_true.push_back(sample(batch, [] { run_through_runner(k_true_argv); }));
    char* touched = (char*)malloc(big);
    memset(touched, 1, big);
    runner_big.push_back(sample(batch, [] { run_through_runner(k_true_argv); }));
    free(touched);
    spawn_mib.push_back(sample(batch, [] { spawn_and_read(k_mib_argv); }));
    runner_mib.push_back(sample(batch, [] { run_through_runner(k_mib_argv); }));
    keeper_kb.push_back((double)keeper_private_kb(2));
    lone_keeper_kb.push_back((double)keeper_private_kb(1));
  }
  printf("{\n");
  print_list("spawn_true_us", spawn_true);
  print_list("runner_true_us", runner_true);
  print_list("runner_true_256mib_us", runner_big);
  print_list("spawn_1mib_us", spawn_mib);
  print_list("runner_1mib_us", runner_mib);
  print_list("keeper_private_kb", keeper_kb);
  print_list("lone_keeper_private_kb", lone_keeper_kb, true);
  printf("}\n");
  return 0;
}
