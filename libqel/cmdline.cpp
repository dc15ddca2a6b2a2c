// The command line: commands in the first argument only, then options.
// Errors print their message and the usage text to standard error and end
// the process with 1; "version" and the help commands end it with 0.
#include "libqel/cmdline.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqel/alloc.h"
#include "libqel/cmdline_priv.h"
#include "platform/plat_root.h"

// Flags set by `first_command` for the one-shot commands, read after parsing by the start-up code.
cmdline_flags qel_cmdline;

// Set by both entry points before anything reads them; `opt_with_arg` and `print_version`
// dereference `s_ctx`, and `s_exe` names the program in the usage text.
static const qel_context* s_ctx;
static const char* s_exe = "";

// Prints the message and the usage text, then exits with failure; callers rely on it never
// returning.
void cmdline_refuse(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  qel_config_usage(s_exe, stderr, false);
  exit(QEL_EXIT_FAILURE);
}

// An unknown option is echoed, but a value joined to it with "=" (as in
// "--key=VALUE") may be a secret: it is masked as log lines mask keys.
[[noreturn]] static void refuse_unknown(const char* opt) {
  // Only "--" options are masked; `shown` keeps everything up to and including the "=", so
  // "--key=abc" prints as "--key=****". A "-x=..." option is echoed whole.
  const char* eq = strncmp(opt, "--", 2) == 0 ? strchr(opt, '=') : nullptr;
  if (!eq) cmdline_refuse("Unknown command-line parameter: %s\n", opt);
  std::string shown(opt, (size_t)(eq - opt + 1));
  cmdline_refuse("Unknown command-line parameter: %s****\n", shown.c_str());
}

// Only an all-digit text is read as a number: "1" or "0001" gives NULL, "0" or "00" gives "",
// while "8080" or "host:1" gives a copy. NULL and "" give "".
char* qel_config_parse_proxy(const char* text) {
  if (!text || !*text) return qel_xstrdup("");
  bool digits = true;
  for (const char* p = text; *p; p++) digits = digits && isdigit((unsigned char)*p);
  if (digits) {
    unsigned long v = strtoul(text, nullptr, 10);
    if (v == 1) return nullptr;
    if (v == 0) return qel_xstrdup("");
  }
  return qel_xstrdup(text);
}

// The old value is freed first, so the field must be NULL or a string from the library's
// allocator.
static void set_text(char** field, const char* value) {
  qel_xfree(*field);
  *field = qel_xstrdup(value);
}

// Only the first character is looked up by its position in `letters`: "e" and "eXYZ" both give 2,
// "d" gives 6. A leading digit goes through `atoi`, clamped to 1..6, so "9" gives 6 and "0" gives
// 1. An empty or other text is refused.
static int32_t log_level_arg(const char* arg) {
  static const char letters[] = "cewitd";
  const char* hit = *arg ? strchr(letters, *arg) : nullptr;
  if (hit) return (int32_t)(hit - letters) + 1;
  if (!isdigit((unsigned char)*arg)) cmdline_refuse("Unknown log level: %s\n", arg);
  int v = atoi(arg);
  return v < 1 ? 1 : v > 6 ? 6 : v;
}

static void share_dir_arg(qel_settings* s, const char* arg) {
  // Splits at the first comma, so "a,b,c" gives the directory "a" and the registry path "b,c".
  // Without a comma the registry path keeps its earlier value.
  const char* comma = strchr(arg, ',');
  if (!comma) {
    set_text(&s->shared_dir, arg);
    return;
  }
  qel_xfree(s->shared_dir);
  // Zero-filled by `calloc`, so the copied prefix is already terminated.
  s->shared_dir = (char*)qel_xcalloc(comma - arg + 1, 1);
  memcpy(s->shared_dir, arg, comma - arg);
  set_text(&s->shared_reg_path, comma + 1);
}

// Options with an argument. Each returns after storing its value.
static void opt_with_arg(qel_settings* s, const char* opt, char* arg) {
  if (!strcmp(opt, "-i") || !strcmp(opt, "--instance-index")) {
    // In agent mode the index is ignored. Otherwise the id is the program name followed by the
    // index: program "qx" with "-i 3" gives "qx3", and a non-numeric argument counts as 0.
    if (s->mode == QEL_MODE_AGENT) return;
    char id[256];
    snprintf(id, sizeof id, "%s%u", s_ctx->program ? s_ctx->program : "", (unsigned)atoi(arg));
    set_text(&s->instance_id, id);
  } else if (!strcmp(opt, "-H") || !strcmp(opt, "--host")) {
    cmdline_check_host(opt, arg);
    set_text(&s->primary_controller_host, arg);
    set_text(&s->controller_host, arg);
  } else if (!strcmp(opt, "-P") || !strcmp(opt, "--port")) {
    // Sets the primary and the current port together, as `-H` sets both hosts; the backup options
    // touch only the backup fields.
    s->primary_controller_port = s->controller_port = cmdline_port(opt, arg);
  } else if (!strcmp(opt, "-BH") || !strcmp(opt, "--backup-host")) {
    cmdline_check_host(opt, arg);
    set_text(&s->backup_controller_host, arg);
  } else if (!strcmp(opt, "-BP") || !strcmp(opt, "--backup-port")) {
    s->backup_controller_port = cmdline_port(opt, arg);
  } else if (!strcmp(opt, "--direct-transport")) {
    char* end = nullptr;
    long v = strtol(arg, &end, 10);
    // Takes only text that starts with a digit and parses fully to 0 or 1: "1" and "01" give 1,
    // while "", "+1" and "1x" are refused.
    if (!isdigit((unsigned char)*arg) || *end || (v != 0 && v != 1))
      cmdline_refuse("Direct transport option must be 0 or 1\n");
    s->use_direct_transport = (uint8_t)v;
    // The `_local` markers record that this value came from the command line.
    s->use_direct_transport_local = 1;
  } else if (!strcmp(opt, "--key")) {
    cmdline_check_key(arg);
    set_text(&s->api_key, arg);
    s->api_key_local = 1;
  } else if (!strcmp(opt, "--root-dir")) {
    set_text(&s->base_dirs[0], arg);
  } else if (!strcmp(opt, "--share-dir")) {
    share_dir_arg(s, arg);
  } else if (!strcmp(opt, "--comp")) {
    // `atoi` reads non-numeric text as 0, so it passes as level 0.
    int v = atoi(arg);
    if (v < 0 || v > 9) cmdline_refuse("Compression level must be between 0 and 9 inclusive\n");
    s->compression_level = v;
    s->compression_level_local = 1;
  } else if (!strcmp(opt, "--proxy")) {
    cmdline_check_proxy(arg);
    qel_xfree(s->proxy);
    s->proxy = qel_config_parse_proxy(arg);
    s->proxy_local = 1;
  } else if (!strcmp(opt, "-t") || !strcmp(opt, "--host-type")) {
    // The lookup writes `host_type` through the pointer; on an unknown name the process ends.
    if (!qel_config_host_type_from_name(arg, &s->host_type)) cmdline_refuse("Unknown host type: %s\n", arg);
    s->host_type_local = 1;
  } else if (!strcmp(opt, "-l") || !strcmp(opt, "--log-level")) {
    s->log_config.level = log_level_arg(arg);
    s->level_local = 1;
  } else if (!strcmp(opt, "--inst-type")) {
    if (!strcmp(arg, "host")) s->reg_inst_type = QEL_INST_TYPE_HOST;
    else if (!strcmp(arg, "role")) s->reg_inst_type = QEL_INST_TYPE_ROLE;
    else if (!strcmp(arg, "appliance")) s->reg_inst_type = QEL_INST_TYPE_APPLIANCE;
    else cmdline_refuse("Unknown instance type: %s\n", arg);
  } else if (!strcmp(opt, "--cust-uuid")) {
    if (!*arg) cmdline_refuse("Customer UUID must not be empty\n");
    // Upper-cased in place in `argv` before the copy is taken.
    for (char* p = arg; *p; p++) *p = (char)toupper((unsigned char)*p);
    set_text(&s->cust_uuid, arg);
  } else if (!strcmp(opt, "--base-reg-path")) {
    // Every base registry path is freed and cleared; only the first is set from the argument.
    for (char*& k : s->base_reg_paths) {
      qel_xfree(k);
      k = nullptr;
    }
    s->base_reg_paths[0] = qel_xstrdup(arg);
  } else if (!strcmp(opt, "--local-log-mb")) {
    // Only the first character must be a digit; `strtoul` stops at the first non-digit, so "12MB"
    // gives 12.
    if (!isdigit((unsigned char)*arg)) cmdline_refuse("--local-log-mb requires a numeric value\n");
    s->log_config.log_file_mbytes = (uint32_t)strtoul(arg, nullptr, 10);
    s->log_file_mbytes_local = 1;
  } else if (!strcmp(opt, "--prov-timeout")) {
    // Options apply left to right, so the later of this and `--no-block` (which sets 0) decides
    // the value.
    int v = atoi(arg);
    if (v < 0) cmdline_refuse("Provisioning retry timeout must be >= 0\n");
    s->prov_timeout = v;
  }
}

// Must list exactly the options `opt_with_arg` handles. One listed here but not handled there
// silently swallows its value; one handled there but not listed here is refused as unknown.
static bool takes_arg(const char* opt) {
  static const char* const with_arg[] = {
      "-i", "--instance-index", "-H", "--host", "-P", "--port", "-BH", "--backup-host", "-BP",
      "--backup-port", "--direct-transport", "--key", "--root-dir", "--share-dir", "--comp",
      "--proxy", "-t", "--host-type", "-l", "--log-level", "--inst-type", "--cust-uuid",
      "--base-reg-path", "--local-log-mb", "--prov-timeout"};
  for (const char* o : with_arg)
    if (!strcmp(opt, o)) return true;
  return false;
}

// Options without an argument.
struct flag_option {
  const char* name;
  void (*set)(qel_settings* s);
};
// Capture-free lambdas convert to the plain function pointers `flag_option` holds.
static const flag_option FLAGS[] = {
    {"--no-https", [](qel_settings* s) { s->use_https = 0; }},
    {"--no-https-verify-server", [](qel_settings* s) { s->https_verify_server = 0; }},
    {"-s", [](qel_settings* s) { s->slave_mode = 1; }},
    {"--slave-mode", [](qel_settings* s) { s->slave_mode = 1; }},
    {"-d", [](qel_settings* s) { s->daemon_mode = 1; }},
    {"--daemon-mode", [](qel_settings* s) { s->daemon_mode = 1; }},
    {"--debug-http", [](qel_settings* s) { s->debug_http = 1; }},
    {"--no-block", [](qel_settings* s) { s->prov_timeout = 0; }},
};

static const flag_option* find_flag(const char* opt) {
  for (const flag_option& f : FLAGS)
    if (!strcmp(opt, f.name)) return &f;
  return nullptr;
}

// The value of the option at argv[i]: the next argument. None at the end
// of the list, or an option in its place, is a value left out, refused
// before it is taken for one (a key, a host) or the option for a value.
static char* option_value(int argc, char** argv, int i) {
  // "-H" as the last argument, or "-H --key x", is refused. A value that merely starts with "-"
  // but is no known option, such as "-5", is accepted.
  if (i + 1 >= argc) cmdline_refuse("%s needs a value\n", argv[i]);
  char* next = argv[i + 1];
  if (takes_arg(next) || find_flag(next)) cmdline_refuse("%s needs a value (%s is an option)\n", argv[i], next);
  return next;
}

// --- the commands of the first argument

enum command_id {
  CMD_CONFIGURE, CMD_PROVISION, CMD_PRINT_CONFIG, CMD_PRINT_METADATA, CMD_PRINT_PROV_META,
  CMD_VALIDATE, CMD_SELF_UPDATE, CMD_HELP, CMD_EXT_HELP, CMD_VERSION
};

// Every command word: whether it is a one-shot command (it ends the process
// when done) and whether it only reads the machine.
struct command_word {
  const char* word;
  command_id id;
  bool one_shot;
  bool reads_only;
};
// Aliases share an id; matching is exact, so order does not matter. Self-update, help and version
// are not one-shot.
static const command_word COMMANDS[] = {
    {"configure", CMD_CONFIGURE, true, false},
    {"provision", CMD_PROVISION, true, false},
    {"print-config", CMD_PRINT_CONFIG, true, true},
    {"-c", CMD_PRINT_CONFIG, true, true},
    {"print-metadata", CMD_PRINT_METADATA, true, true},
    {"-m", CMD_PRINT_METADATA, true, true},
    {"print-prov-meta", CMD_PRINT_PROV_META, true, true},
    {"validate", CMD_VALIDATE, true, true},
    {"--self-update", CMD_SELF_UPDATE, false, false},
    {"help", CMD_HELP, false, true},
    {"-h", CMD_HELP, false, true},
    {"--help", CMD_HELP, false, true},
    {"ext-help", CMD_EXT_HELP, false, true},
    {"--ext-help", CMD_EXT_HELP, false, true},
    {"version", CMD_VERSION, false, true},
    {"-v", CMD_VERSION, false, true},
};

static const command_word* find_command(int argc, char** argv) {
  // Only the first argument is looked at; a command word in a later position is refused by the
  // parser as an unknown option.
  if (argc < 2 || !argv[1]) return nullptr;
  for (const command_word& c : COMMANDS)
    if (!strcmp(argv[1], c.word)) return &c;
  return nullptr;
}

static void print_version() {
  printf("%s\nversion %s\n\n", s_ctx->description ? s_ctx->description : "",
         s_ctx->version ? s_ctx->version : "");
}

// "version" and the help commands end the process with their text.
static void version_or_help(const command_word* c) {
  // Every other command returns here so that the caller goes on.
  if (!c) return;
  if (c->id == CMD_VERSION) {
    print_version();
    exit(QEL_EXIT_OK);
  }
  if (c->id == CMD_HELP || c->id == CMD_EXT_HELP) {
    qel_config_usage(s_exe, stdout, c->id == CMD_EXT_HELP);
    exit(QEL_EXIT_OK);
  }
}

void qel_config_run_early_command(int argc, char** argv, const qel_context* ctx) {
  // With no arguments nothing is recorded, and the static context keeps any earlier value.
  if (argc < 2 || !argv[1]) return;
  s_ctx = ctx;
  s_exe = argv[0] ? argv[0] : "";
  qel_config_keep_context(ctx->description, ctx->version, ctx->print_config_cb, ctx->config_version_cb);
  version_or_help(find_command(argc, argv));
}

bool qel_config_read_only_command(int argc, char** argv) {
  const command_word* c = find_command(argc, argv);
  return c && c->reads_only;
}

const char* qel_config_one_shot_command(int argc, char** argv) {
  const command_word* c = find_command(argc, argv);
  // Returns the argument itself, not a copy.
  return c && c->one_shot ? argv[1] : nullptr;
}

// Read as the parser reads them: a command word takes no argument, so
// options may be looked for from the first position on; the last one wins.
bool qel_config_names_paths(int argc, char** argv) {
  bool dir = false, reg = false;
  // Flags are stepped over one by one; only options that take a value skip it. "--root-dir /a
  // --root-dir ''" gives false for the directory, because the last one wins and an empty value
  // counts as not given.
  for (int i = 1; i < argc; i++) {
    if (!takes_arg(argv[i])) continue;
    // A value option in last place counts as not given; the `i++` below then ends the loop.
    bool given = i + 1 < argc && *argv[i + 1];
    if (!strcmp(argv[i], "--root-dir")) dir = given;
    else if (!strcmp(argv[i], "--base-reg-path")) reg = given;
    i++;
  }
  return dir && reg;
}

// The command in the first argument: true when it was one (options then
// start at the second argument).
static bool first_command(qel_settings* s, int argc, char** argv) {
  const command_word* c = find_command(argc, argv);
  // Help and version exit inside this call, before the switch.
  version_or_help(c);
  if (!c) return false;
  switch (c->id) {
    case CMD_CONFIGURE: s->configure_command = 1; break;
    case CMD_PRINT_CONFIG: qel_cmdline.print_config = true; break;
    case CMD_PRINT_METADATA: qel_cmdline.print_metadata = true; break;
    case CMD_PRINT_PROV_META: qel_cmdline.print_prov_meta = true; break;
    case CMD_VALIDATE: qel_cmdline.validate = true; break;
    case CMD_PROVISION: qel_cmdline.provision = true; break;
    // Self-update is not one-shot: the flag is set and the program goes on.
    case CMD_SELF_UPDATE: s->self_update_pending = 1; break;
    default: break;  // help and version have ended the process
  }
  return true;
}

void qel_config_parse_command_line(int argc, char** argv, const qel_context* ctx) {
  s_ctx = ctx;
  s_exe = argc > 0 && argv[0] ? argv[0] : "";
  if (argc < 2) return;
  qel_settings* s = qel_cfg;
  // After a command, options start at the second argument; otherwise an unknown first word reaches
  // `refuse_unknown` like any other option.
  for (int i = first_command(s, argc, argv) ? 2 : 1; i < argc; i++) {
    const char* opt = argv[i];
    if (takes_arg(opt)) {
      // `option_value` either returns the next argument or ends the process; `i++` steps over the
      // value it consumed.
      opt_with_arg(s, opt, option_value(argc, argv, i));
      i++;
    } else if (const flag_option* f = find_flag(opt)) {
      f->set(s);
    } else {
      refuse_unknown(opt);
    }
  }
}

bool check_config() {
  const qel_settings* s = qel_cfg;
  const char* fn = "check_config";
  // Checks run in order; the first failure logs its code and returns false, so only one error is
  // reported per call. Modes 1 to 3 are accepted.
  if (s->mode < 1 || s->mode > 3) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00111", 0, false, "Unknown collector mode %u", s->mode);
    return false;
  }
  if (!s->product || !*s->product) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00113", 0, false, "Product code not specified in context");
    return false;
  }
  if (!s->instance_id || !*s->instance_id) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00114", 0, false, "Instance id not specified in context");
    return false;
  }
  if (!s->controller_url_path || !*s->controller_url_path) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00115", 0, false, "Controller service not specified in context");
    return false;
  }
  if (!s->base_dirs[0] || !*s->base_dirs[0]) {
    // The base path is looked up on the machine the system root holds; a
    // root named by mistake is an empty machine, so the error names it.
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00110", 0, false,
                  "Could not determine the base path; please install the package using the "
                  "supplied installer or provide the base path explicitly with --root-dir (no agent "
                  "is installed on the machine at %s, QX_SYSTEM_ROOT)",
                  plat_root());
    return false;
  }
  // Shares its message code with the base path error above; only the text tells the two apart.
  if (!s->base_reg_paths[0] || !*s->base_reg_paths[0]) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00110", 0, false,
                  "Could not determine the base reg path; please install the package using the supplied "
                  "installer or provide the base reg path explicitly with --base-reg-path");
    return false;
  }
  return true;
}
