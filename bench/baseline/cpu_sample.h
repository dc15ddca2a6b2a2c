// Processor time of a bench baseline program and of everything it started:
// the program is a child subreaper, so the keepers of the runs it makes end
// as its children and are reaped (and counted) here.
#pragma once
#include <cerrno>
#include <sys/resource.h>
#include <sys/wait.h>

// Waits for every child, keepers included; returns when none is left.
inline void reap_all() {
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

// This process's and its reaped children's processor time, in µs.
inline double cpu_us() {
  double us = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    us += (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }
  return us;
}

// Processor time per run, in µs, over a batch of runs.
template <class F>
double sample(int batch, F run) {
  reap_all();
  double start = cpu_us();
  for (int i = 0; i < batch; i++) {
    run();
    reap_all();
  }
  return (cpu_us() - start) / batch;
}
