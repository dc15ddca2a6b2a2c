// bench_docker_inventory: the container inventory's Docker side through its
// collection entry point (qel_container_get_local_metadata) with a fake
// docker on the search path (bench/baseline/fake_docker.c, the answers of
// bench/fake_docker.sh at next to no cost), beside a shell that makes the
// three docker calls an inventory needs (ps, one inspect of every
// container, one of every image, with the inventory's own arguments) and
// keeps their output in variables, in the same run. The names come from a
// first, recorded run of the inventory. Processor time is that of this process and
// of everything it started (keepers, shells, fake dockers): it is a child
// subreaper, so keepers end as its children and are counted here. Logging
// is the service's: debug level into the ring. Each sample is the mean of a
// batch; the driver (scripts/bench) takes medians. Beside them, the
// inventory with docker's recorded answers taken from memory: its own work
// without the processes.
//
// Usage: bench_docker_inventory FAKE_DOCKER RUNS BATCH > docker.json
//        (FAKE_DOCKER: bench_fake_docker, or bench/fake_docker.sh)
//        bench_docker_inventory FAKE_DOCKER RUNS BATCH inventory|memory N
//        (the inventory alone with N containers, with docker run or answered
//        from memory; one sample a line: for a profile. With QX_BENCH_ANSWERS
//        set to a file, memory takes its answers from that file when it
//        exists, else records them into it: a profiler that cannot run the
//        inventory's processes replays answers recorded without it)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/baseline/cpu_sample.h"
#include "libqel/command.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/docker_priv.h"
#include "libqel/host_addr.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"

extern char** environ;

namespace {

const int k_sizes[] = {50, 500};

void set_containers(int n) { setenv("QX_BENCH_CONTAINERS", std::to_string(n).c_str(), 1); }

// One inventory; the number of containers it reported.
int inventory() {
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  qel_host_addr_lists_bind(&lists, bufs);
  // On an arena, as the host metadata record that the program collects into.
  std::unique_ptr<google::protobuf::Arena> arena = qel_dict_new_arena();
  qel_dict::dict& metadata = *google::protobuf::Arena::CreateMessage<qel_dict::dict>(arena.get());
  qel_container_get_local_metadata(&metadata, &lists);
  for (qel_buffer& b : bufs) qel_buffer_free(&b);
  for (const auto& e : metadata.elem())
    for (const auto& c : e.value().dict().elem())
      if (c.key() == "containers") return c.value().list().elem_size();
  return 0;
}

// The answers of the recorded run, for runs that take docker's answers
// from memory (the inventory's own work, no process started).
std::vector<std::string> g_answers[2];
std::vector<std::string>* g_recording;
const std::vector<std::string>* g_replaying;
size_t g_next;

int recording_runner(const docker_args& args, qel_buffer* out) {
  int rc = qel_system_run_command_timed("docker", (int32_t)args.size(), args.data(), nullptr, 30, nullptr, out,
                                        nullptr);
  g_recording->emplace_back((const char*)out->data, out->length);
  return rc;
}

int replaying_runner(const docker_args&, qel_buffer* out) {
  if (g_next >= g_replaying->size()) return 1;
  const std::string& a = (*g_replaying)[g_next++];
  qel_buffer_append(out, (uint32_t)a.size(), a.data());
  return 0;
}

double sample_from_memory(int batch, int s) {
  g_replaying = &g_answers[s];
  docker_set_runner(replaying_runner);
  double us = sample(batch, [] {
    g_next = 0;
    inventory();
  });
  docker_set_runner(nullptr);
  return us;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

typedef std::vector<std::string> call_args;

// One call as a line of the shell script.
std::string script_line(int k, const call_args& call) {
  std::string line = "out" + std::to_string(k) + "=$(docker";
  for (const std::string& arg : call) line += " " + shell_quote(arg);
  return line + ")\n";
}

// The calls of one inventory as the three a shell needs: its "ps", then
// its inspects of containers and of images each merged into one call (the
// fixed arguments of the first, the names of all in their order).
std::string three_calls(const std::vector<call_args>& calls) {
  call_args merged[3];
  for (const call_args& call : calls) {
    bool inspect = call.size() > 2 && call[1] == "inspect";
    int kind = !inspect ? 0 : call[2].find("State") != std::string::npos ? 1 : 2;
    if (merged[kind].empty()) merged[kind] = call;
    else if (kind) merged[kind].insert(merged[kind].end(), call.begin() + 3, call.end());
  }
  std::string script;
  for (int k = 0; k < 3; k++)
    if (!merged[k].empty()) script += script_line(k, merged[k]);
  return script;
}

int g_calls[2];  // docker calls of one recorded inventory

// The docker calls of one inventory as a shell script of three calls: the
// fake logs each call's arguments, NUL-separated, one call a line.
std::string recorded_script(const std::string& dir, int n, std::vector<std::string>* answers, int* calls) {
  std::string log = dir + "/calls";
  remove(log.c_str());
  setenv("QX_BENCH_DOCKER_LOG", log.c_str(), 1);
  set_containers(n);
  g_recording = answers;
  docker_set_runner(recording_runner);
  int reported = inventory();
  docker_set_runner(nullptr);
  if (reported != n) {
    fprintf(stderr, "bench_docker_inventory: the inventory did not report %d containers\n", n);
    exit(1);
  }
  unsetenv("QX_BENCH_DOCKER_LOG");
  FILE* f = fopen(log.c_str(), "r");
  if (!f) exit(1);
  std::vector<call_args> recorded;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) > 0) {
    recorded.emplace_back();
    for (ssize_t at = 0; at < len - 1;) {
      recorded.back().emplace_back(line + at);
      at += (ssize_t)recorded.back().back().size() + 1;
    }
  }
  free(line);
  fclose(f);
  *calls = (int)recorded.size();
  std::string script = three_calls(recorded);
  std::string path = dir + "/calls-" + std::to_string(n) + ".sh";
  FILE* out = fopen(path.c_str(), "w");
  if (!out || fwrite(script.data(), 1, script.size(), out) != script.size() || fclose(out) != 0) exit(1);
  return path;
}

// The answers of a recorded run from path, or recorded into it when it is
// not there yet; each answer as its length and its bytes.
void answers_through_file(const char* path, const std::string& dir, int n, std::vector<std::string>* answers) {
  if (FILE* f = fopen(path, "rb")) {
    size_t len;
    while (fread(&len, sizeof len, 1, f) == 1) {
      answers->emplace_back(len, '\0');
      if (fread(answers->back().data(), 1, len, f) != len) exit(1);
    }
    fclose(f);
    return;
  }
  recorded_script(dir, n, answers, &g_calls[0]);
  FILE* f = fopen(path, "wb");
  if (!f) exit(1);
  for (const std::string& a : *answers) {
    size_t len = a.size();
    if (fwrite(&len, sizeof len, 1, f) != 1 || fwrite(a.data(), 1, len, f) != len) exit(1);
  }
  if (fclose(f) != 0) exit(1);
}

void run_shell(const std::string& script) {
  const char* argv[] = {"/bin/sh", script.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, (char* const*)argv, environ) != 0) abort();
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
}

// A folder with bin/docker, the fake, first on the search path.
std::string install_fake(const char* fake) {
  char dir[] = "/tmp/qx-bench-docker-XXXXXX";
  if (!mkdtemp(dir)) exit(1);
  std::string bin = std::string(dir) + "/bin";
  mkdir(bin.c_str(), 0700);
  char* real = realpath(fake, nullptr);
  if (!real || symlink(real, (bin + "/docker").c_str()) != 0) exit(1);
  free(real);
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  return dir;
}

void print_list(const char* name, int n, const std::vector<double>& v, bool last) {
  printf("  \"%s_%d_us\": [", name, n);
  for (size_t i = 0; i < v.size(); i++) printf("%s%.1f", i ? ", " : "", v[i]);
  printf("]%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bench_docker_inventory FAKE_DOCKER RUNS BATCH [inventory|memory N]\n");
    return 2;
  }
  int runs = atoi(argv[2]);
  int batch = atoi(argv[3]);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  qel_log_config log = {};
  log.level = QEL_LOG_DEBUG;  // a supervisor run as a service
  log.mode = QEL_LOG_MODE_EMBED;
  log.max_buffer_size = 65536;
  qel_log_configure(&log);
  if (!wnq_system_init()) return 1;  // the process lock, as the programs have it
  qel_json_init();
  std::string dir = install_fake(argv[1]);
  if (argc > 5 && (strcmp(argv[4], "inventory") == 0 || strcmp(argv[4], "memory") == 0)) {
    bool memory = argv[4][0] == 'm';
    int n = atoi(argv[5]);
    const char* file = getenv("QX_BENCH_ANSWERS");
    if (memory && file && *file) answers_through_file(file, dir, n, &g_answers[0]);
    else if (memory) recorded_script(dir, n, &g_answers[0], &g_calls[0]);
    set_containers(n);
    for (int r = 0; r < runs; r++)
      printf("%.1f\n", memory ? sample_from_memory(batch, 0) : sample(batch, [] { inventory(); }));
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::vector<double> inv[2], shell[2], memory[2];
  std::string scripts[2];
  for (int s = 0; s < 2; s++) scripts[s] = recorded_script(dir, k_sizes[s], &g_answers[s], &g_calls[s]);
  for (int r = 0; r < runs; r++) {
    for (int s = 0; s < 2; s++) {
      set_containers(k_sizes[s]);
      shell[s].push_back(sample(batch, [&] { run_shell(scripts[s]); }));
      inv[s].push_back(sample(batch, [] { inventory(); }));
      memory[s].push_back(sample_from_memory(batch, s));
    }
  }
  printf("{\n");
  for (int s = 0; s < 2; s++) printf("  \"calls_%d\": %d,\n", k_sizes[s], g_calls[s]);
  for (int s = 0; s < 2; s++) {
    print_list("inventory", k_sizes[s], inv[s], false);
    print_list("shell", k_sizes[s], shell[s], false);
    print_list("memory", k_sizes[s], memory[s], s == 1);
  }
  printf("}\n");
  std::filesystem::remove_all(dir);
  return 0;
}
