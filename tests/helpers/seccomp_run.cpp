// Runs a program with some system calls refused, as a container runtime's
// seccomp profile or a hardened host refuses them, for the system tests:
//
//   seccomp_run CALL=ERRNO [CALL=ERRNO ...] -- PROGRAM ARG...
//
// CALL is one of the names below, ERRNO a number (1 EPERM, 38 ENOSYS, ...).
// The filter holds for the program and everything it starts.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

struct named_call {
  const char* name;
  long nr;
};
static const named_call k_calls[] = {
    {"pidfd_open", SYS_pidfd_open}, {"futex_waitv", SYS_futex_waitv}, {"memfd_create", SYS_memfd_create},
    {"clone3", SYS_clone3},
};

static long call_number(const std::string& name) {
  for (const named_call& c : k_calls)
    if (name == c.name) return c.nr;
  return -1;
}

int main(int argc, char** argv) {
  std::vector<sock_filter> prog;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const char* eq = strchr(argv[i], '=');
    long nr = eq ? call_number(std::string(argv[i], (size_t)(eq - argv[i]))) : -1;
    if (nr < 0) {
      fprintf(stderr, "seccomp_run: unknown call in '%s'\n", argv[i]);
      return 127;
    }
    uint32_t action = SECCOMP_RET_ERRNO | ((uint32_t)atoi(eq + 1) & SECCOMP_RET_DATA);
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  if (i + 1 >= argc) {
    fprintf(stderr, "usage: seccomp_run CALL=ERRNO... -- PROGRAM ARG...\n");
    return 127;
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog = {(unsigned short)prog.size(), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    perror("seccomp_run: the filter");
    return 127;
  }
  execv(argv[i + 1], argv + i + 1);
  perror("seccomp_run: exec");
  return 127;
}
