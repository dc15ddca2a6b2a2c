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
#include "platform/plat_console.h"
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

int qel_main_cannot_start_status() {
  return plat_console_present() ? (int)QEL_EXIT_FAILURE : (int)QEL_EXIT_CANNOT_START;
}

int qel_main_failure_status() {
  return wnq_system_machine_lock_refused() ? qel_main_cannot_start_status() : QEL_EXIT_FAILURE;
}

// What is at a system root where no agent is installed, or NULL for a
// machine.
static const char* no_machine_reason(plat_root_state state) {
  switch (state) {
    case PLAT_ROOT_MISSING: return "the folder does not exist";
    case PLAT_ROOT_FILE: return "it is a file, not a folder";
    case PLAT_ROOT_NOT_FOLDER: return "it is not a folder";
    case PLAT_ROOT_NO_REGISTRY: return "the folder holds no registry (registry.db)";
    case PLAT_ROOT_DANGLING_REGISTRY: return "its registry.db is a symbolic link to nothing";
    case PLAT_ROOT_MACHINE: break;
  }
  return nullptr;
}

// Where no agent is installed the program ends with 1 before anything
// would make the machine: a mistyped QX_SYSTEM_ROOT would otherwise become
// a new, empty one, which every later command took for a machine. A run
// that names its paths (outside an install) may make the machine in a
// folder, and a missing root unless its command only reads the machine;
// nothing is made in place of a file.
static void refuse_no_machine(int argc, char** argv) {
  plat_root_state state = plat_root_look();
  const char* reason = no_machine_reason(state);
  if (!reason) return;
  bool reads = qel_config_read_only_command(argc, argv);
  bool may_be_made = state == PLAT_ROOT_MISSING ? !reads : state == PLAT_ROOT_NO_REGISTRY;
  if (may_be_made && qel_config_names_paths(argc, argv)) return;
  const char* command = qel_config_one_shot_command(argc, argv);
  qel_log_write("qel_main_init", QEL_LOG_ERROR, "QEL00138", 0, false,
                "No agent is installed on the machine at %s (QX_SYSTEM_ROOT): %s, and %s %s, so "
                "nothing was made there",
                plat_root(), reason, command ? command : wnq_system_program_tag(),
                reads ? "only reads the machine"
                      : "needs the agent's install step there (or --root-dir and --base-reg-path)");
  exit(qel_main_cannot_start_status());
}

bool qel_main_init(const qel_context* ctx, int argc, char** argv) {
  qel_utf8_init();
  set_program_name(argc > 0 ? argv[0] : nullptr);
  qel_config_run_early_command(argc, argv, ctx);
  refuse_no_machine(argc, argv);
  wnq_system_set_reads_only(qel_config_read_only_command(argc, argv));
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
