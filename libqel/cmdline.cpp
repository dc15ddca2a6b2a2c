// The command line: commands in the first argument only, then options.
// Errors print their message and the usage text to standard error and end
// the process with 1; "version" and the help commands end it with 0.
#include "libqel/cmdline.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqel/alloc.h"
#include "libqel/cmdline_priv.h"
#include "platform/plat_root.h"
#include "platform/plat_winsock.h"

cmdline_flags qel_cmdline;

static const qel_context* s_ctx;
static const char* s_exe = "";

[[noreturn]] static void refuse(const char* fmt, const char* arg) {
  fprintf(stderr, fmt, arg);
  qel_config_usage(s_exe, stderr, false);
  exit(QEL_EXIT_FAILURE);
}

// An unknown option is echoed, but a value joined to it with "=" (as in
// "--key=VALUE") may be a secret: it is masked as log lines mask keys.
[[noreturn]] static void refuse_unknown(const char* opt) {
  const char* eq = strncmp(opt, "--", 2) == 0 ? strchr(opt, '=') : nullptr;
  if (!eq) refuse("Unknown command-line parameter: %s\n", opt);
  std::string shown(opt, (size_t)(eq - opt + 1));
  shown += "****";
  refuse("Unknown command-line parameter: %s\n", shown.c_str());
}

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

static void set_text(char** field, const char* value) {
  qel_xfree(*field);
  *field = qel_xstrdup(value);
}

static int port_arg(const char* arg) {
  int port = atoi(arg);
  if (port < 1 || port > 65535) refuse("Controller port must be between 1 and 65535 inclusive\n", arg);
  return port;
}

// An IPv6 address as written bare: an address that parses as one (at most
// one "::", eight groups, an IPv4 address only at the end), and for a
// scoped (link-local) address a zone after "%": an interface name or
// number.
static bool ipv6_literal(const char* text, size_t len) {
  const char* zone = (const char*)memchr(text, '%', len);
  size_t addr_len = zone ? (size_t)(zone - text) : len;
  char addr[64];
  if (addr_len >= sizeof addr) return false;
  memcpy(addr, text, addr_len);
  addr[addr_len] = '\0';
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, addr, bytes) != 1) return false;
  if (zone) {
    size_t zone_len = len - addr_len - 1;
    if (zone_len == 0) return false;
    for (size_t i = 1; i <= zone_len; i++)
      if (!isalnum((unsigned char)zone[i]) && !strchr("-._~", zone[i])) return false;
  }
  return true;
}

// A DNS name (an IPv4 address is one as well): labels of 1 to 63 letters,
// digits, '-' and '_' that neither begin nor end with '-', at most 253
// characters, a last dot allowed.
static bool dns_name(const char* text, size_t len) {
  if (len && text[len - 1] == '.') len--;
  if (len == 0 || len > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= len; i++) {
    char c = i < len ? text[i] : '.';
    if (c == '.') {
      if (label == 0 || label > 63 || text[i - label] == '-' || text[i - 1] == '-') return false;
      label = 0;
    } else if (isalnum((unsigned char)c) || c == '-' || c == '_') {
      label++;
    } else {
      return false;
    }
  }
  return true;
}

// "name:port", "a.b.c.d:port" or "[address]:port": a host with a port.
static bool names_a_port(const char* arg) {
  const char* colon = strrchr(arg, ':');
  if (!colon[1] || strspn(colon + 1, "0123456789") != strlen(colon + 1)) return false;
  return arg[0] == '[' ? colon > arg && colon[-1] == ']' : strchr(arg, ':') == colon;
}

// A controller host is a name or an address alone: the scheme and the
// path are the agent's own and the port is -P's. An IPv6 address may be
// written bare or in brackets, with a zone.
static void host_arg(const char* opt, const char* arg) {
  size_t len = strlen(arg);
  if (len == 0) refuse("Controller host must not be empty (%s takes a host name or address)\n", opt);
  if (strstr(arg, "://"))
    refuse("Controller host must be a host name or address, not a URL: %s (the port goes to -P)\n", arg);
  for (const char* p = arg; *p; p++)
    if (*p == '/' || *p == '@' || (unsigned char)*p <= ' ' || *p == 127)
      refuse("Controller host must be a host name or address: %s\n", arg);
  if (!strchr(arg, ':')) {
    if (!dns_name(arg, len)) refuse("Controller host must be a host name or address: %s\n", arg);
    return;
  }
  bool bracketed = arg[0] == '[' && len > 2 && arg[len - 1] == ']';
  if (bracketed ? ipv6_literal(arg + 1, len - 2) : ipv6_literal(arg, len)) return;
  if (!names_a_port(arg)) refuse("Controller host must be a host name or address: %s\n", arg);
  fprintf(stderr, "%s takes a host name or address without a port: %s (the port goes to %s)\n", opt,
          arg, opt[1] == 'B' || opt[2] == 'b' ? "-BP" : "-P");
  qel_config_usage(s_exe, stderr, false);
  exit(QEL_EXIT_FAILURE);
}

static int32_t log_level_arg(const char* arg) {
  static const char letters[] = "cewitd";
  const char* hit = *arg ? strchr(letters, *arg) : nullptr;
  if (hit) return (int32_t)(hit - letters) + 1;
  if (!isdigit((unsigned char)*arg)) refuse("Unknown log level: %s\n", arg);
  int v = atoi(arg);
  return v < 1 ? 1 : v > 6 ? 6 : v;
}

// Options with an argument. Each returns after storing its value.
static void opt_with_arg(qel_settings* s, const char* opt, char* arg) {
  if (!strcmp(opt, "-i") || !strcmp(opt, "--instance-index")) {
    if (s->mode == QEL_MODE_AGENT) return;
    char id[256];
    snprintf(id, sizeof id, "%s%u", s_ctx->program ? s_ctx->program : "", (unsigned)atoi(arg));
    set_text(&s->instance_id, id);
  } else if (!strcmp(opt, "-H") || !strcmp(opt, "--host")) {
    host_arg(opt, arg);
    set_text(&s->primary_controller_host, arg);
    set_text(&s->controller_host, arg);
  } else if (!strcmp(opt, "-P") || !strcmp(opt, "--port")) {
    s->primary_controller_port = s->controller_port = (uint16_t)port_arg(arg);
  } else if (!strcmp(opt, "-BH") || !strcmp(opt, "--backup-host")) {
    host_arg(opt, arg);
    set_text(&s->backup_controller_host, arg);
  } else if (!strcmp(opt, "-BP") || !strcmp(opt, "--backup-port")) {
    s->backup_controller_port = (uint16_t)port_arg(arg);
  } else if (!strcmp(opt, "--direct-transport")) {
    char* end = nullptr;
    long v = strtol(arg, &end, 10);
    if (!isdigit((unsigned char)*arg) || *end || (v != 0 && v != 1)) refuse("Direct transport option must be 0 or 1\n", arg);
    s->use_direct_transport = (uint8_t)v;
    s->use_direct_transport_local = 1;
  } else if (!strcmp(opt, "--key")) {
    if (!*arg) refuse("Provisioning key must not be blank\n", arg);
    set_text(&s->api_key, arg);
    s->api_key_local = 1;
  } else if (!strcmp(opt, "--root-dir")) {
    set_text(&s->base_dirs[0], arg);
  } else if (!strcmp(opt, "--share-dir")) {
    const char* comma = strchr(arg, ',');
    if (comma) {
      qel_xfree(s->shared_dir);
      s->shared_dir = (char*)qel_xcalloc(comma - arg + 1, 1);
      memcpy(s->shared_dir, arg, comma - arg);
      set_text(&s->shared_reg_path, comma + 1);
    } else {
      set_text(&s->shared_dir, arg);
    }
  } else if (!strcmp(opt, "--comp")) {
    int v = atoi(arg);
    if (v < 0 || v > 9) refuse("Compression level must be between 0 and 9 inclusive\n", arg);
    s->compression_level = v;
    s->compression_level_local = 1;
  } else if (!strcmp(opt, "--proxy")) {
    qel_xfree(s->proxy);
    s->proxy = qel_config_parse_proxy(arg);
    s->proxy_local = 1;
  } else if (!strcmp(opt, "-t") || !strcmp(opt, "--host-type")) {
    if (!qel_config_host_type_from_name(arg, &s->host_type)) refuse("Unknown host type: %s\n", arg);
    s->host_type_local = 1;
  } else if (!strcmp(opt, "-l") || !strcmp(opt, "--log-level")) {
    s->log_config.level = log_level_arg(arg);
    s->level_local = 1;
  } else if (!strcmp(opt, "--inst-type")) {
    if (!strcmp(arg, "host")) s->reg_inst_type = QEL_INST_TYPE_HOST;
    else if (!strcmp(arg, "role")) s->reg_inst_type = QEL_INST_TYPE_ROLE;
    else if (!strcmp(arg, "appliance")) s->reg_inst_type = QEL_INST_TYPE_APPLIANCE;
    else refuse("Unknown instance type: %s\n", arg);
  } else if (!strcmp(opt, "--cust-uuid")) {
    if (!*arg) refuse("Customer UUID must not be empty\n", arg);
    for (char* p = arg; *p; p++) *p = (char)toupper((unsigned char)*p);
    set_text(&s->cust_uuid, arg);
  } else if (!strcmp(opt, "--base-reg-path")) {
    for (char*& k : s->base_reg_paths) {
      qel_xfree(k);
      k = nullptr;
    }
    s->base_reg_paths[0] = qel_xstrdup(arg);
  } else if (!strcmp(opt, "--local-log-mb")) {
    if (!isdigit((unsigned char)*arg)) refuse("--local-log-mb requires a numeric value\n", arg);
    s->log_config.log_file_mbytes = (uint32_t)strtoul(arg, nullptr, 10);
    s->log_file_mbytes_local = 1;
  } else if (!strcmp(opt, "--prov-timeout")) {
    int v = atoi(arg);
    if (v < 0) refuse("Provisioning retry timeout must be >= 0\n", arg);
    s->prov_timeout = v;
  }
}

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

// Options without an argument; false for an unknown one.
static bool opt_flag(qel_settings* s, const char* opt) {
  if (!strcmp(opt, "--no-https")) s->use_https = 0;
  else if (!strcmp(opt, "--no-https-verify-server")) s->https_verify_server = 0;
  else if (!strcmp(opt, "-s") || !strcmp(opt, "--slave-mode")) s->slave_mode = 1;
  else if (!strcmp(opt, "-d") || !strcmp(opt, "--daemon-mode")) s->daemon_mode = 1;
  else if (!strcmp(opt, "--debug-http")) s->debug_http = 1;
  else if (!strcmp(opt, "--no-block")) s->prov_timeout = 0;
  else return false;
  return true;
}

static void print_version() {
  printf("%s\nversion %s\n\n", s_ctx->description ? s_ctx->description : "",
         s_ctx->version ? s_ctx->version : "");
}

static bool is_help(const char* a) {
  return !strcmp(a, "help") || !strcmp(a, "-h") || !strcmp(a, "--help") || !strcmp(a, "ext-help") ||
         !strcmp(a, "--ext-help");
}

static bool is_version(const char* a) { return !strcmp(a, "version") || !strcmp(a, "-v"); }

// "version" and the help commands end the process with their text.
static void version_or_help(const char* a) {
  if (is_version(a)) {
    print_version();
    exit(QEL_EXIT_OK);
  }
  if (is_help(a)) {
    qel_config_usage(s_exe, stdout, strstr(a, "ext-help") != nullptr);
    exit(QEL_EXIT_OK);
  }
}

void qel_config_run_early_command(int argc, char** argv, const qel_context* ctx) {
  if (argc < 2 || !argv[1]) return;
  s_ctx = ctx;
  s_exe = argv[0] ? argv[0] : "";
  qel_config_keep_context(ctx->description, ctx->version, ctx->print_config_cb, ctx->config_version_cb);
  version_or_help(argv[1]);
}

bool qel_config_read_only_command(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return false;
  static const char* const readers[] = {"print-config", "-c", "print-metadata", "-m", "print-prov-meta",
                                        "validate"};
  for (const char* r : readers)
    if (!strcmp(argv[1], r)) return true;
  return is_help(argv[1]) || is_version(argv[1]);
}

const char* qel_config_one_shot_command(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return nullptr;
  static const char* const commands[] = {"configure", "provision", "print-config", "-c", "print-metadata",
                                         "-m", "print-prov-meta", "validate"};
  for (const char* c : commands)
    if (!strcmp(argv[1], c)) return argv[1];
  return nullptr;
}

// Read as the parser reads them: a command word takes no argument, so
// options may be looked for from the first position on; the last one wins.
bool qel_config_names_paths(int argc, char** argv) {
  bool dir = false, reg = false;
  for (int i = 1; i < argc; i++) {
    if (!takes_arg(argv[i])) continue;
    bool given = i + 1 < argc && *argv[i + 1];
    if (!strcmp(argv[i], "--root-dir")) dir = given;
    else if (!strcmp(argv[i], "--base-reg-path")) reg = given;
    i++;
  }
  return dir && reg;
}

// The command in the first argument: true when it was one (options then
// start at the second argument).
static bool first_command(qel_settings* s, const char* a) {
  version_or_help(a);
  if (!strcmp(a, "configure")) s->configure_command = 1;
  else if (!strcmp(a, "print-config") || !strcmp(a, "-c")) qel_cmdline.print_config = true;
  else if (!strcmp(a, "print-metadata") || !strcmp(a, "-m")) qel_cmdline.print_metadata = true;
  else if (!strcmp(a, "print-prov-meta")) qel_cmdline.print_prov_meta = true;
  else if (!strcmp(a, "validate")) qel_cmdline.validate = true;
  else if (!strcmp(a, "provision")) qel_cmdline.provision = true;
  else if (!strcmp(a, "--self-update")) s->self_update_pending = 1;
  else return false;
  return true;
}

void qel_config_parse_command_line(int argc, char** argv, const qel_context* ctx) {
  s_ctx = ctx;
  s_exe = argc > 0 && argv[0] ? argv[0] : "";
  if (argc < 2) return;
  qel_settings* s = qel_cfg;
  int i = first_command(s, argv[1]) ? 2 : 1;
  static char empty[1] = "";
  for (; i < argc; i++) {
    const char* opt = argv[i];
    if (takes_arg(opt)) {
      char* arg = i + 1 < argc ? argv[++i] : empty;
      opt_with_arg(s, opt, arg);
    } else if (!opt_flag(s, opt)) {
      refuse_unknown(opt);
    }
  }
}

bool check_config() {
  const qel_settings* s = qel_cfg;
  const char* fn = "check_config";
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
  if (!s->base_reg_paths[0] || !*s->base_reg_paths[0]) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00110", 0, false,
                  "Could not determine the base reg path; please install the package using the supplied "
                  "installer or provide the base reg path explicitly with --base-reg-path");
    return false;
  }
  return true;
}
