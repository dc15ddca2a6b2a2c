// The configuration start-up: the settings record from the context,
// defaults, the command line and stored values; the "configure" command and
// the other one-shot commands, which end the process.
#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/cmdline.h"
#include "libqel/cmdline_priv.h"
#include "libqel/config_store.h"
#include "libqel/host.h"
#include "libqel/identity.h"
#include "libqel/path.h"
#include "libqel/provision.h"
#include "libqel/socket.h"
#include "platform/plat_console.h"
#include "platform/plat_registry.h"

static qel_settings s_settings;

static char* dup_or_empty(const char* s) { return qel_xstrdup(s ? s : ""); }

static bool agent_or_remote(const qel_settings* s) {
  return s->mode == QEL_MODE_AGENT || s->mode == QEL_MODE_REMOTE;
}

// Steps up to the command line: context, family word, defaults.
static void init_from_context(const qel_context* ctx, const char* exe) {
  qel_settings* s = &s_settings;
  memset(s, 0, sizeof *s);
  qel_cfg = s;
  s->shared_dir = qel_xstrdup("");
  s->shared_reg_path = qel_xstrdup("");
  s->service = dup_or_empty(ctx->service);
  s->transport_service = dup_or_empty(ctx->transport_service);
  s->product = dup_or_empty(ctx->product);
  s->mode = strstr(exe, "-remote") ? (uint32_t)QEL_MODE_REMOTE : ctx->mode;
  s->is_master = ctx->is_master;
  s->direct_transport = ctx->direct_transport;
  s->use_https = 1;
  s->https_verify_server = 1;
  s->daemon_mode = !plat_console_present();
  s->proxy = qel_xstrdup("");
  s->prov_timeout = -1;
  s->use_direct_transport = 1;
}

static char* shared_file(const qel_settings* s, const char* agent_name, const char* other_name) {
  return qel_path_join(s->shared_dir, s->mode == QEL_MODE_AGENT ? agent_name : other_name);
}

// A registry that cannot be read would make the host start as a new,
// unregistered one: it is reported and the start refused instead. An empty
// registry.db is a new machine's only while the host holds no certificate
// pair; beside one it is a registry that lost its data.
static bool registry_usable() {
  char why[600] = "";
  uint32_t err = plat_reg_check(why, sizeof why, false);
  if (err == PLAT_ERROR_NOT_REGISTRY_FILE && !qel_config_holds_cert_pair())
    err = plat_reg_check(why, sizeof why, true);
  if (!err) return true;
  size_t n = strlen(why);
  if (err == PLAT_ERROR_NOT_REGISTRY_FILE)
    snprintf(why + n, sizeof why - n, ", beside the host's certificate %s",
             qel_cfg->host_cert_path);
  qel_log_write("qel_config_init", QEL_LOG_CRITICAL, "QEL00134", (int)err, true,
                "The registry cannot be used (%s); not starting as a new host", why);
  return false;
}

// Stored values, weakest first; the command line already holds its own.
// The paths come first: whether an empty registry may be a new one depends
// on the certificate files (until the check, reads find nothing).
static bool load_stored(const char* exe, const char* family) {
  qel_settings* s = qel_cfg;
  init_log_config(exe);
  s->controller_url_path = qel_config_url_path(s->service, nullptr, nullptr);
  qel_config_init_paths(&s->shared_dir, family, s->base_dirs, s->base_reg_paths, &s->shared_reg_path);
  s->ca_cert_path = qel_path_join(qel_config_base_dir(), "ca_crt.pem");
  s->host_cert_path = shared_file(s, "host_crt.pem", "remote_crt.pem");
  s->host_key_path = shared_file(s, "host_key.pem", "remote_key.pem");
  if (!registry_usable()) return false;
  qel_config_load_stored_log_mbytes();
  qel_config_empty_id_hash(s->reg_id_hash);
  if (agent_or_remote(s)) load_host_ids();
  qel_config_load_controller_endpoints();
  const char* proxy = qel_config_load_string_entry("use_proxy");
  if (proxy) qel_config_take_stored_proxy(qel_config_parse_proxy(proxy));
  qel_config_load_stored_direct_transport();
  qel_config_load_stored_host_type();
  qel_config_load_lib_config();
  return true;
}

// "configure": every value in force is written; the result is whether all
// writes succeeded.
static bool write_settings() {
  const qel_settings* s = qel_cfg;
  bool ok = qel_config_store_controller_endpoints();
  if (s->api_key) {
    char name[64];
    snprintf(name, sizeof name, "%s_api_key", qel_config_mode_name(s->mode));
    ok &= qel_config_write_key_value(s->shared_reg_path, name, PLAT_REG_SZ, s->api_key,
                                     (uint32_t)strlen(s->api_key) + 1);
  }
  const char* proxy = !s->proxy ? "1" : !*s->proxy ? "0" : s->proxy;
  ok &= qel_config_store_string_entry(proxy, "use_proxy");
  char mbytes[16];
  snprintf(mbytes, sizeof mbytes, "%u", s->log_config.log_file_mbytes);
  ok &= qel_config_store_string_entry(mbytes, "debug_log");
  ok &= qel_config_store_string_entry(s->use_direct_transport ? "1" : "0", "use_direct_transport");
  ok &= qel_config_store_string_entry(qel_config_host_type_name(s->host_type), "host_type");
  return ok;
}

// The settings change as one: a kill or a failed write in the middle keeps
// the old ones whole, so that no controller host is paired with another
// one's port or API key.
static bool store_settings() {
  return qel_config_begin_changes() && qel_config_end_changes(write_settings());
}

[[noreturn]] static void run_configure() {
  if (store_settings()) {
    printf("*** configuration settings saved ***\n");
    exit(QEL_EXIT_OK);
  }
  fprintf(stderr, "Error while saving configuration settings\n");
  exit(QEL_EXIT_FAILURE);
}

// Commands that talk HTTP start the session layer first, so that libcurl
// runs on the library's allocator and shares its cookie store.
static void start_http() {
  if (!qel_socket_init()) {
    fprintf(stderr, "Failed to initialize the HTTP library\n");
    exit(QEL_EXIT_FAILURE);
  }
}

static void run_one_shot() {
  if (qel_cfg->configure_command) run_configure();
  if (qel_cmdline.provision) {
    start_http();
    exit(qel_config_provision_command());
  }
  if (qel_cmdline.print_config) {
    start_http();  // the host type may be detected over HTTP
    qel_config_print(qel_cfg);
    exit(QEL_EXIT_OK);
  }
  if (qel_cmdline.print_prov_meta) {
    start_http();
    qel_config_print_prov_meta();
    exit(QEL_EXIT_OK);
  }
  if (qel_cmdline.validate) {
    start_http();
    bool ok = qel_config_validate_key(qel_cfg->api_key);
    printf(ok ? "Provided api_key matches with the one used during provisioning.\n"
              : "Provided api_key does not match provisioned one. \n");
    exit(ok ? QEL_EXIT_OK : QEL_EXIT_FAILURE);
  }
  if (qel_cmdline.print_metadata) {
    start_http();  // cloud and container metadata come over HTTP
    if (!qel_host_fetch_metadata()) {
      fprintf(stderr, "Failed to read host metadata\n");
      exit(QEL_EXIT_FAILURE);
    }
    printf("\n*** host metadata ***\n\n");
    qel_host_print_metadata();
    exit(QEL_EXIT_OK);
  }
}

qel_settings* qel_config_init(int argc, char** argv, const qel_context* ctx) {
  const char* exe = argc > 0 && argv[0] ? argv[0] : "";
  qel_config_keep_context(ctx->description, ctx->version, ctx->print_config_cb,
                          ctx->config_version_cb);
  init_from_context(ctx, exe);
  const char* family = qel_config_find_installed_family(exe, qel_config_mode_name(qel_cfg->mode));
  if (!family) family = qel_cfg->product;
  qel_config_parse_command_line(argc, argv, ctx);
  qel_settings* s = qel_cfg;
  if (!s->instance_id) s->instance_id = dup_or_empty(ctx->program);
  if (!s->cust_uuid) s->cust_uuid = qel_xstrdup("00000000-0000-0000-0000-000000000000");
  if (!load_stored(exe, family) || !check_config()) return nullptr;
  update_crash_dump_mode();
  load_deployment_json();
  run_one_shot();
  return s;
}
