// A child for the process and command tests. The first argument picks what
// it does:
//
//   proc_child args A B ...    print each further argument as "<length>:<text>"
//   proc_child fds             print its open descriptors, e.g. "0 1 2"
//   proc_child nice            print its nice value
//   proc_child cwd             print its current directory
//   proc_child exit N          exit with status N
//   proc_child sleep MS        sleep MS milliseconds, exit 0
//   proc_child cat             copy standard input to standard output
//   proc_child crlf            print "a\r\nb\r\n" and "oops\r\n" on standard error
//   proc_child big N           print N bytes of 'x'
//   proc_child noread N        exit N at once without reading standard input
//   proc_child spawn MS        start "proc_child sleep MS" in a job of its
//                              own, print its pid, then sleep
//   proc_child fork MS         fork a plain child that sleeps MS, print its
//                              pid, then sleep MS itself
//   proc_child hexin           print standard input in hexadecimal
//   proc_child orphan MS       fork a child that sleeps MS holding standard
//                              output, print its pid, exit 0 at once
//   proc_child version TEXT    print a banner line and "version TEXT"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "libqel/windows/wnq_process.h"

static void sleep_ms(long ms) { usleep((useconds_t)(ms * 1000)); }

static int list_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 3;
  int own = dirfd(d);
  std::string out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    out += (out.empty() ? "" : " ") + std::string(e->d_name);
  }
  closedir(d);
  printf("%s\n", out.c_str());
  return 0;
}

static int copy_input() {
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0)
    if (write(1, buf, (size_t)n) != n) return 1;
  return 0;
}

static int spawn(const char* self, const char* ms) {
  const char* args[] = {"sleep", ms};
  wnq_process p{};
  if (!wnq_system_create_process(self, args, 2, nullptr, WNQ_PRIORITY_NONE, false, -1, -1, -1, &p)) return 3;
  printf("%u\n", p.pid);
  fflush(stdout);
  for (;;) pause();
}

static int fork_child(long ms) {
  pid_t pid = fork();
  if (pid == 0) {
    sleep_ms(ms);
    _exit(0);
  }
  printf("%d\n", (int)pid);
  fflush(stdout);
  sleep_ms(ms);
  return 0;
}

static int hex_input() {
  unsigned char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; i++) printf("%02x", buf[i]);
  printf("\n");
  return 0;
}

static int orphan(long ms) {
  pid_t pid = fork();
  if (pid == 0) {
    sleep_ms(ms);
    _exit(0);
  }
  printf("%d\n", (int)pid);
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  const char* arg = argc > 2 ? argv[2] : "0";
  if (!strcmp(mode, "args")) {
    for (int i = 2; i < argc; i++) printf("%zu:%s\n", strlen(argv[i]), argv[i]);
    return 0;
  }
  if (!strcmp(mode, "fds")) return list_fds();
  if (!strcmp(mode, "nice")) return printf("%d\n", getpriority(PRIO_PROCESS, 0)) < 0;
  if (!strcmp(mode, "cwd")) {
    char buf[4096];
    return printf("%s\n", getcwd(buf, sizeof buf) ? buf : "?") < 0;
  }
  if (!strcmp(mode, "exit")) return atoi(arg);
  if (!strcmp(mode, "sleep")) return sleep_ms(atol(arg)), 0;
  if (!strcmp(mode, "cat")) return copy_input();
  if (!strcmp(mode, "crlf")) {
    fputs("oops\r\n", stderr);
    return fputs("a\r\nb\r\n", stdout) < 0;
  }
  if (!strcmp(mode, "big")) {
    std::string chunk(65536, 'x');
    for (long left = atol(arg); left > 0; left -= (long)chunk.size())
      fwrite(chunk.data(), 1, left < (long)chunk.size() ? (size_t)left : chunk.size(), stdout);
    return 0;
  }
  if (!strcmp(mode, "noread")) return atoi(arg);
  if (!strcmp(mode, "spawn")) return spawn(argv[0], arg);
  if (!strcmp(mode, "fork")) return fork_child(atol(arg));
  if (!strcmp(mode, "hexin")) return hex_input();
  if (!strcmp(mode, "orphan")) return orphan(atol(arg));
  if (!strcmp(mode, "version")) return printf("proc_child test program\nversion %s\n", arg) < 0;
  fprintf(stderr, "unknown mode '%s'\n", mode);
  return 2;
}
