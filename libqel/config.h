// Library settings: the one settings record of the process, its name tables
// and the stored library configuration.
#pragma once
#include <cstdint>

#include "libqel/buffer.h"
#include "libqel/context.h"
#include "libqel/log.h"

enum {
  QEL_MODE_AGENT = 1,
  QEL_MODE_LOCAL = 2,
  QEL_MODE_REMOTE = 3,
};

enum {
  QEL_HOST_TYPE_UNKNOWN = 0,
  QEL_HOST_TYPE_STANDALONE = 1,
  QEL_HOST_TYPE_AMAZON_EC2 = 2,
  QEL_HOST_TYPE_CLOUDSTACK = 5,
  QEL_HOST_TYPE_MS_AZURE = 6,
  QEL_HOST_TYPE_AMAZON_ECS = 7,
};

enum {
  QEL_INST_TYPE_HOST = 1,
  QEL_INST_TYPE_ROLE = 2,
  QEL_INST_TYPE_APPLIANCE = 3,
};

enum { QEL_MAX_BASE_REG_PATHS = 7, QEL_MAX_BASE_DIRS = 1 };

// One per process, filled once by qel_config_init and read everywhere.
// Every string member is allocated (qel_xmalloc, qel_xstrdup) and owned by
// the record: the functions below free what they replace.
struct qel_settings {
  char* product;
  uint32_t mode;
  char* service;
  char* transport_service;
  char* base_dirs[QEL_MAX_BASE_DIRS];
  char* shared_dir;
  char* base_reg_paths[QEL_MAX_BASE_REG_PATHS];
  char* shared_reg_path;
  char* instance_id;
  qel_log_config log_config;
  uint8_t level_local;
  uint8_t log_file_mbytes_local;
  char* api_key;
  uint8_t api_key_local;
  char* host_uuid;
  char* role_instance_uuid;
  uint8_t reg_id_hash[20];
  uint32_t reg_inst_type;
  char* cust_uuid;
  uint32_t host_type;
  uint8_t host_type_local;
  uint32_t detected_host_type;
  int32_t compression_level;
  uint8_t compression_level_local;
  char* proxy;  // NULL: system default proxy; "": direct; else a proxy URL
  uint8_t proxy_local;
  uint8_t use_https;
  uint8_t https_verify_server;
  char* controller_host;
  uint16_t controller_port;
  char* primary_controller_host;
  uint16_t primary_controller_port;
  char* backup_controller_host;
  uint16_t backup_controller_port;
  char* controller_url_path;
  char* host_cert_path;
  char* host_key_path;
  char* ca_cert_path;
  uint8_t self_update_pending;
  uint8_t slave_mode;
  uint8_t daemon_mode;
  uint8_t debug_http;
  uint8_t configure_command;
  uint8_t default_controller;
  uint8_t is_master;
  int32_t prov_timeout;
  uint8_t use_direct_transport;
  uint8_t use_direct_transport_local;
  uint8_t direct_transport;
};

// The process's settings record; NULL until qel_config_init has built it.
extern qel_settings* qel_cfg;

namespace qel_control_proto { class config_input; }
namespace google::protobuf { class MessageLite; }

// The default controller host: the host of every controller URL (also the
// Host header, the TLS server name and the name its certificate must
// carry, whatever -H dials) and the controller used when none is
// configured. A build setting (QX_CONTROLLER_HOST); the default resolves
// nowhere.
const char* qel_config_default_controller_host();

// Calls into modules built on top of this one. Each is installed by its
// module at start-up; one that is not installed is skipped (see each).
struct qel_config_hooks {
  // Closes and forgets an open controller session (logs when there was one).
  void (*reset_controller_socket)();
  // Deletes the stored transport configuration and unloads the loaded one.
  void (*remove_transport_config)();
  // Makes the next host metadata collection a full one.
  void (*force_metadata_refresh)();
  // Probes the metadata services; a host type, 0 when nothing answered.
  // Not installed: the host is taken as standalone, the detection fallback.
  uint32_t (*detect_host_type)();
  // Switches local crash dumps of the agent's executables on or off.
  void (*set_crash_dumps)(bool enable);
  // Prints the loaded transport configuration (print-config).
  void (*print_transport_config)();
  // Fetches the provisioning identity document and token without a time
  // limit (print-prov-meta); both are NUL-terminated texts.
  bool (*fetch_prov_identity)(qel_buffer* document, qel_buffer* token);
};
// Replaces the whole set; a module installs its own member by copying the
// current set (qel_config_get_hooks), changing it and setting it again.
void qel_config_set_hooks(const qel_config_hooks* hooks);
const qel_config_hooks* qel_config_get_hooks();

// What qel_config_init keeps of the program context.
void qel_config_keep_context(const char* description, const char* version,
                             qel_print_config_cb print_config, qel_config_version_cb config_version);
const char* qel_config_description();
const char* qel_config_program_version();
qel_config_version_cb qel_config_version_callback();
qel_print_config_cb qel_config_print_callback();

// Name tables.
const char* qel_config_mode_name(uint32_t mode);
const char* qel_config_host_type_name(uint32_t host_type);
// Accepts exactly the six host type names ("unknown" gives 0).
bool qel_config_host_type_from_name(const char* text, uint32_t* out_type);
const char* qel_config_log_level_name(int32_t level);
// The instance type name of this process (from reg_inst_type, the mode and
// the held identities).
const char* qel_config_inst_type_name();

// Precedence. A stored registry value meets a set local flag: logs
// "Ignoring stored %s due to command line override" and returns true (the
// stored value gives way). A remotely requested value does the same with
// "Ignoring stored/remotely requested %s due to local override".
bool qel_config_stored_gives_way(uint8_t local_flag, const char* what);
bool qel_config_remote_gives_way(uint8_t local_flag, const char* what);

// Start-up steps that read the stored values (after the command line):
// "debug_log"; the controller, home controller and backup endpoints;
// "use_proxy" (already parsed by the caller, who gives up ownership);
// "use_direct_transport"; "host_type"; the stored library configuration.
void qel_config_load_stored_log_mbytes();
void qel_config_load_controller_endpoints();
void qel_config_take_stored_proxy(char* parsed);
void qel_config_load_stored_direct_transport();
void qel_config_load_stored_host_type();
void qel_config_load_lib_config();
// "configure": writes the controller endpoints in force and deletes the
// remembered home controller; true when every write succeeded.
bool qel_config_store_controller_endpoints();

// The library configuration from "qel_config": applies it; with store it is
// also stored and becomes the one in force.
void qel_config_update(const qel_control_proto::config_input& request, bool store);
// The configuration in force, or NULL.
const qel_control_proto::config_input* qel_config_lib_config();
// Newly allocated "%s.qel.conf" with the instance id.
char* qel_config_lib_entry_name();

// Stored values under the first base registry path.
bool qel_config_store_binary_entry(const char* name, const void* bytes, int32_t size);
bool qel_config_store_string_entry(const char* text, const char* name);
bool qel_config_store_structured_entry(const google::protobuf::MessageLite& message, const char* name);
// Parses the first stored value of that name along the key list; false when
// absent (quietly) or unparsable (logged).
bool qel_config_load_structured_entry(const char* name, google::protobuf::MessageLite* message);

// Host type: the configured one, else the cached detection, else detected.
uint32_t qel_config_get_host_type();
void qel_config_reset_detected_host_type();

const char* qel_config_base_dir();
// Newly allocated controller URL path; NULL arguments count as "".
char* qel_config_url_path(const char* service, const char* segment1, const char* segment2);
// The first family with "qx-<family>-<mode word>.exe" beside path, or NULL.
const char* qel_config_find_installed_family(const char* path, const char* mode_word);

void init_log_config(const char* exe_path);
void update_crash_dump_mode();
void load_deployment_json();
// The deployment document, or NULL.
const char* qel_config_deployment_json();

// The outputs of "print-config" and "print-prov-meta" on standard output.
void qel_config_print(const qel_settings* settings);
void qel_config_print_prov_meta();

// Drops the library configuration in force, the deployment document and the
// crash-dump state (tests).
void qel_config_reset_state();
