// Runs a piece of test code in a forked child in which any of the listed
// system calls kills the process (a seccomp filter; the result is then
// 128 + SIGSYS), to show that a path makes none of them. Also counts how
// often the calling thread blocked, to show how often a path waits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx_test {

// setup runs in the child before the filter, fn after it. fn's result (0
// for success) is the child's exit status; -1 when the child could not be
// made or the filter not installed, 128+n for a signal.
int run_without_syscalls(const std::vector<long>& syscalls, const std::function<void()>& setup,
                         const std::function<int()>& fn);

// Runs fn in a forked child that is a child subreaper (so that whatever
// fn starts and leaves behind comes to it), with system call nr failing
// with err for it and all it starts (nr -1: none fails). The result is
// fn's (0 for success, below 64), k_still_blocked when fn had not returned
// after timeout_ms (the child is then killed), k_left_running when a
// process that fn started still ran 10 s after fn returned.
enum { k_still_blocked = 200, k_left_running = 201 };
int run_in_subreaper(long nr, int err, const std::function<int()>& fn, int timeout_ms);

// One system call to refuse with err: every call of nr, or (op >= 0) only
// those whose second argument is op (a futex operation, say), or (bits not
// 0) only those whose first argument has one of the bits (clone's
// CLONE_THREAD: thread starts, not process starts).
struct refusal {
  long nr;
  int err;
  long op = -1;
  unsigned bits = 0;
};
// Installs a filter in the calling process (and all it starts) under which
// each call refused answers its errno; false when it could not.
bool refuse_calls(const std::vector<refusal>& refused);

// Installs a filter on the calling thread (and all it starts) under which
// each listed call gets action (a SECCOMP_RET_ value), with the given
// seccomp flags: seccomp's result (a listener's descriptor with
// SECCOMP_FILTER_FLAG_NEW_LISTENER), -1 with errno.
int filter_calls(const std::vector<long>& syscalls, uint32_t action, unsigned flags = 0);

// As run_in_subreaper, with several calls refused.
int run_in_subreaper(const std::vector<refusal>& refused, const std::function<int()>& fn,
                     int timeout_ms);

// In the child of run_in_subreaper or run_without_syscalls (or in a step
// run in this process): records why fn fails (printf-style) for
// child_outcome to show, and returns code, so that
// a step ends with `return child_fails(3, "made on a full disk")`.
int child_fails(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What the last child's result means, for a failure message: the reason
// the child recorded, or how it ended (a signal, killed while still
// blocked, a process left running).
std::string child_outcome(int result);

// Times the calling thread has blocked and been woken so far (voluntary
// context switches): a sleep, a wait that slept, a close that waited in
// the kernel.
long thread_wakeups();

// Whether the process ends (also as a zombie not reaped yet) within ms.
bool pid_ends_within(int pid, int ms);

// The parent of a process (0 when it cannot be read): a program's keeper.
int parent_of(int pid);

}  // namespace qx_test
