// Library settings: the one settings record of the process, its name tables
// and the stored library configuration.
#pragma once
#include <cstdint>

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

const char* qel_config_mode_name(uint32_t mode);
const char* qel_config_host_type_name(uint32_t host_type);
// The instance type name of this process (from reg_inst_type, the mode and
// the held identities).
const char* qel_config_inst_type_name();
