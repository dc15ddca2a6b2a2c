// Shared between the command-line parser and the configuration start-up.
#pragma once

// The one-shot commands named in the first argument.
struct cmdline_flags {
  bool print_config;
  bool print_metadata;
  bool print_prov_meta;
  bool validate;
  bool provision;
};
extern cmdline_flags qel_cmdline;
