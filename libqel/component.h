// Component commands: splitting a component's command line into a program
// and its arguments with the component's variables, running it and mapping
// its exit code; the installed version of an agent executable; comparing
// dotted version texts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "libqel/buffer.h"

namespace component_proto {
class component_command;
class component_info;
}  // namespace component_proto

enum { QEL_COMMAND_SUCCESS = 0, QEL_COMMAND_REBOOT = 1, QEL_COMMAND_FAILURE = 2 };
enum { QEL_EXE_VERSION_SIZE = 64 };

// Runs the command (in dir when given; dir also serves &p). exit_code (may
// be NULL) gets the child's exit code, -1 when nothing ran or the run
// failed, or 0/1 for a version-target command. output and error may be
// NULL. timeout_s 0: no limit. Returns a QEL_COMMAND_* result.
int qel_proto_run_command(const char* dir, int32_t* exit_code, const component_proto::component_command& cmd,
                          const component_proto::component_info& info, qel_buffer* output, qel_buffer* error,
                          uint32_t timeout_s);
// The installed version of an agent executable (QEL_EXE_VERSION_SIZE
// bytes): true with the text, or with "" when no candidate file exists.
bool qel_proto_get_exe_version(const char* name, char* version);
// 0: a is higher, 1: a is lower, 3: equal or not comparable. Callers pass
// depth 0 and epochs true.
int qel_proto_compare_versions(const char* a, const char* b, int depth, bool epochs);

// The split of a command line, for the runner and its tests: the tokens,
// and whether the line asked for the version of the first one (&i).
void qel_proto_split_command(const char* dir, const char* line, const component_proto::component_info& info,
                             std::vector<std::string>* tokens, bool* version_target);
// The command line as log lines show it: the value after "--key" masked.
std::string qel_proto_loggable_command(const std::string& line);
// The result for an exit code; a runner failure (ran false) always fails.
int qel_proto_command_result(const component_proto::component_command& cmd, bool ran, int32_t exit_code);
