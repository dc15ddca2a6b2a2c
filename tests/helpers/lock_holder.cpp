// Test helper: takes the library's process and machine locks, says
// "locked" on standard output, then waits for a line on standard input
// (or exits at once with "exit") while still holding them.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "libqel/lock.h"
#include "libqel/windows/wnq_system.h"

int main(int argc, char** argv) {
  if (!wnq_system_init()) return 2;
  qel_lock_process_and_global();
  qel_lock_process_and_global();  // recursive for its holder
  printf("locked\n");
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "exit") == 0) _exit(0);  // dies holding the lock
  char line[16];
  if (!fgets(line, sizeof line, stdin)) return 0;
  qel_unlock_process_and_global();
  qel_unlock_process_and_global();
  return 0;
}
