// Reading a /proc/<pid>/task/<tid>/children file: the pids it lists. Header
// only, so that the keeper (a program of its own, linked statically) and
// the platform share it.
#pragma once
#include <sys/types.h>
#include <unistd.h>

// Calls each(pid) for every pid the open children file fd lists.
template <class F>
void plat_each_child(int fd, F each) {
  char buf[4096];
  long pid = 0;
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < got; i++) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        continue;
      }
      if (pid > 0) each((pid_t)pid);
      pid = 0;
    }
  }
  if (pid > 0) each((pid_t)pid);
}
