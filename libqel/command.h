// The command runner: runs one program to its end with an optional
// standard input, its standard output and error captured, and a time-out.
#pragma once
#include <cstdint>

#include "libqel/buffer.h"

// Most bytes kept of one captured stream; the rest is read and dropped.
enum : uint32_t { QEL_COMMAND_CAPTURE_MAX = 16u * 1024 * 1024 };

// Runs program (a path, or a bare name searched like the system does) with
// argv[0..argc-1] in cwd (NULL: ours). timeout_s 0 or 0xFFFFFFFF: no limit.
// input NULL: standard input is NUL; output or error NULL: that stream
// goes to NUL. Returns the exit code, or -1 when the command could not be
// run, was killed at the time-out, or a transfer failed. A command that
// exited on its own keeps its exit code, also when the processes it left
// holding its pipes had to be ended.
int32_t qel_system_run_command_timed(const char* program, int32_t argc, const char* const* argv,
                                     const char* cwd, uint32_t timeout_s, const qel_buffer* input,
                                     qel_buffer* output, qel_buffer* error);
// The same; *failed (may be NULL) tells a failure of the runner apart from
// a command that itself exited with -1.
int32_t qel_system_run_command_ex(const char* program, int32_t argc, const char* const* argv,
                                  const char* cwd, uint32_t timeout_s, const qel_buffer* input,
                                  qel_buffer* output, qel_buffer* error, bool* failed);
// How long the readers still wait for the end of output once the command
// has exited (a process it left behind may hold the pipe); then the
// command's job is ended and the run answers with what was read. For
// tests; 0 restores the default of 2000 ms.
void qel_command_set_linger_ms(uint32_t ms);
