// Library start-up: process initialisation, settings, the packet layer and
// the shutdown event, and the program callbacks kept for the loop.
#include "libqel/main.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/cloud.h"
#include "libqel/cmdline.h"
#include "libqel/docker.h"
#include "libqel/identity.h"
#include "libqel/identity_doc.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "libqel/loop.h"
#include "libqel/proto.h"
#include "libqel/transport.h"
#include "libqel/windows/wnq_crashdump.h"
#include "libqel/windows/wnq_process.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_root.h"
#include "platform/plat_time.h"

// LOAD_SSL_STRINGS, LOAD_CRYPTO_STRINGS, ADD_ALL_CIPHERS, ADD_ALL_DIGESTS
// and NO_LOAD_CONFIG.
static const uint64_t OPENSSL_START_OPTIONS = 0x20008E;

static qel_main_callbacks s_callbacks;
static const qel_main_callbacks* s_active = nullptr;

const qel_main_callbacks* qel_main_get_callbacks() { return s_active; }
void qel_main_set_callbacks(const qel_main_callbacks* cbs) { s_active = cbs; }

static void set_program_name(const char* exe_path) {
  if (!exe_path) return;
  const char* name = exe_path;
  for (const char* p = exe_path; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
  if (*name) wnq_system_set_program_tag(name);
}

bool qel_system_init(const char* exe_path) {
  set_program_name(exe_path);
  int64_t now_us = plat_system_time_us();
  srand((unsigned)((now_us / 1000000) ^ (now_us % 1000000)));
  if (!wnq_system_init()) return false;
  // Must come before anything else makes OpenSSL allocate.
  if (!CRYPTO_set_mem_functions(qel_xmalloc_ex, qel_xrealloc_ex, qel_xfree_ex)) return false;
  return OPENSSL_init_ssl(OPENSSL_START_OPTIONS, nullptr) == 1;
}

// A command that only reads the machine leaves a system root that does not
// exist as it is: a mistyped QX_SYSTEM_ROOT would otherwise become a new,
// empty machine. It says so and ends with 1.
static void refuse_missing_root(int argc, char** argv) {
  if (!qel_config_read_only_command(argc, argv) || !plat_root_missing()) return;
  qel_log_write("qel_main_init", QEL_LOG_ERROR, "QEL00138", 0, false,
                "No agent is installed on the machine at %s (QX_SYSTEM_ROOT): the folder does not "
                "exist, and %s only reads the machine, so it was not made",
                plat_root(), argv[1]);
  exit(QEL_EXIT_FAILURE);
}

bool qel_main_init(const qel_context* ctx, int argc, char** argv) {
  qel_utf8_init();
  set_program_name(argc > 0 ? argv[0] : nullptr);
  qel_config_run_early_command(argc, argv, ctx);
  refuse_missing_root(argc, argv);
  if (!qel_system_init(argc > 0 ? argv[0] : nullptr)) return false;
  qel_json_init();
  // print-config, print-prov-meta, provision and the stored settings
  // already use these while loading.
  qel_transport_install_hooks();
  qel_main_install_hooks();
  wnq_crashdump_install_hooks();
  qel_cloud_init();
  qel_container_install_sources();
  qel_identity_doc_init();
  if (!qel_config_init(argc, argv, ctx)) {
    qel_log_write("qel_main_init", QEL_LOG_CRITICAL, "QEL00011", 0, false, "Initialization failed");
    return false;
  }
  if (qel_config_is_provisioned()) qel_config_clear_api_key();
  if (!qel_proto_init()) {
    qel_log_write("qel_main_init", QEL_LOG_CRITICAL, "QEL00001", 0, false,
                  "Failed to initizlie protocol library");
    return false;
  }
  wnq_system_shutdown_init();
  // Reported before anything is started (a client, the ".current" copy).
  wnq_system_check_process_creation();
  wnq_system_check_waits();
  s_callbacks = {ctx->request_cb, ctx->message_cb, ctx->shutdown_cb, ctx->response_sent_cb, ctx->idle_cb};
  s_active = &s_callbacks;
  qel_ctx = ctx;
  return true;
}
