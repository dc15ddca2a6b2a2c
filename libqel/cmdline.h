// The command line and the configuration start-up of both programs: the
// commands and options, the usage text, building the settings record from
// defaults, the command line and stored values, and the one-shot commands.
#pragma once
#include <cstdio>

#include "libqel/config.h"
#include "libqel/context.h"

enum {
  QEL_EXIT_OK = 0,
  QEL_EXIT_FAILURE = 1,
  QEL_EXIT_TRY_AGAIN = 11,  // "provision" failed with an asset claim error
};

// The settings record, or NULL when check_config refused it. Ends the
// process for command-line errors and one-shot commands.
qel_settings* qel_config_init(int argc, char** argv, const qel_context* ctx);
void qel_config_parse_command_line(int argc, char** argv, const qel_context* ctx);
// "version" and the help commands, which read nothing of the machine: they
// end the process here, before the process layer opens the system root.
// Returns when the first argument is another one.
void qel_config_run_early_command(int argc, char** argv, const qel_context* ctx);
// Whether the first argument is a command that only reads the machine (the
// print commands, "validate", "version" and help).
bool qel_config_read_only_command(int argc, char** argv);
// The first argument when it is a one-shot command (configure, provision,
// the print commands, validate), else NULL.
const char* qel_config_one_shot_command(int argc, char** argv);
// Whether the command line names the base data directory and the base
// registry path (--root-dir and --base-reg-path, not empty), which the
// program otherwise finds in the registry the install step set up.
bool qel_config_names_paths(int argc, char** argv);
bool check_config();
void qel_config_usage(const char* exe_path, FILE* out, bool extended);
// "1" gives NULL (the system proxy), "0" and "" give "", other text a copy.
char* qel_config_parse_proxy(const char* text);
