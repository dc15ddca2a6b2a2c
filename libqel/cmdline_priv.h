// Shared between the command-line parser and the configuration start-up.
#pragma once
#include <cstdint>

// The one-shot commands named in the first argument.
struct cmdline_flags {
  bool print_config;
  bool print_metadata;
  bool print_prov_meta;
  bool validate;
  bool provision;
};
extern cmdline_flags qel_cmdline;

// Ends the process with exit code 1: the line (a printf format), then the
// usage text, on standard error.
[[noreturn]] void cmdline_refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Option values that are stored or used as they are: each returns only when
// the value can be used, and otherwise refuses it with a line that names
// the option and its rule.
void cmdline_check_host(const char* opt, const char* arg);
uint16_t cmdline_port(const char* opt, const char* arg);
void cmdline_check_key(const char* arg);
void cmdline_check_proxy(const char* arg);
