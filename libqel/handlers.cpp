// The library's own request handlers and the crash-dump upload.
#include <cstdio>
#include <string>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/dispatch.h"
#include "libqel/host.h"
#include "libqel/identity.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/proto.h"
#include "libqel/transport.h"
#include "qel-proto/host_metadata.piqi.pb.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"

// Each data section carries at most 4096 bytes of the dump. The whole upload may take up to
// 2700000 ms (45 minutes).
enum { COREDUMP_CHUNK = 4096, COREDUMP_TIMEOUT_MS = 2700000 };

// Agent and remote modes require a host uuid at registration, and the result is passed to the
// config update.
static bool agent_or_remote() {
  return qel_cfg->mode == QEL_MODE_AGENT || qel_cfg->mode == QEL_MODE_REMOTE;
}

int handle_config_request(const qel_control_proto::config_input& input) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00084", 0, false, "QEL config request");
  // The request is acknowledged whatever the update did. Handlers here return 0 and carry any
  // failure in the response.
  qel_config_update(input, agent_or_remote());
  qel_proto_make_ok_response();
  return 0;
}

// The ids go into header lines of every session: one holding CR, LF or NUL
// would add lines of its own (or be cut short), so it is never stored.
static bool registration_ids_ok(const qel_control_proto::register_input& input) {
  // Built with an explicit length of 3 so that the NUL is part of the set; from the literal alone
  // the string would end before it.
  static const std::string breaks("\r\n\0", 3);
  return input.host_uuid().find_first_of(breaks) == std::string::npos &&
         input.role_instance_uuid().find_first_of(breaks) == std::string::npos;
}

// One bad id hides both ids in the log, since ids_ok covers host and role together.
static const char* shown_id(const char* id, bool ok) { return !ok ? "(refused)" : id ? id : "(none)"; }

int handle_register_request(const qel_control_proto::register_input& input) {
  // Allocated once and reused by every failed registration.
  static qel_control_proto::register_error* error = new qel_control_proto::register_error();
  const char* host = input.has_host_uuid() ? input.host_uuid().c_str() : nullptr;
  const char* role = input.has_role_instance_uuid() ? input.role_instance_uuid().c_str() : nullptr;
  bool ids_ok = registration_ids_ok(input);
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00081", 0, false,
                "QEL register request, host uuid: %s, role instance %s", shown_id(host, ids_ok),
                shown_id(role, ids_ok));
  if (!ids_ok)
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL00048", 0, false,
                  "Refused registration id holding a line break or NUL");
  const char* reason = "no host uuid for agent registration";
  // Agent or remote mode without a host uuid fails with the first reason. Otherwise a refused id
  // or a failed store both give the second.
  if (host || !agent_or_remote()) {
    if (ids_ok && qel_config_set_host_ids(host, role)) {
      qel_proto_make_ok_response();
      qel_log_write(__func__, QEL_LOG_TRACE, "QEL00098", 0, false,
                    "Successful registration, triggering metadata refresh");
      // Only a successful store triggers the refresh.
      qel_host_force_metadata_refresh();
      return 0;
    }
    reason = "failed to store registration info";
  }
  error->set_reason(reason);
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL00082", 0, false, "%s", reason);
  qel_proto_make_error_response(*error);
  return 0;
}

int handle_get_host_metadata_request() {
  static qel_control_proto::get_host_metadata_error* error =
      new qel_control_proto::get_host_metadata_error();
  static qel_control_proto::get_host_metadata_output* output =
      new qel_control_proto::get_host_metadata_output();
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00091", 0, false, "QEL host_metadata request");
  // md is copied before qel_unlock_process, which runs only when md is non-null.
  host_metadata::metadata* md = qel_host_get_metadata();
  if (md) {
    output->mutable_metadata()->CopyFrom(*md);
    qel_unlock_process();
    qel_proto_make_ok_response_ex(nullptr, output);
    return 0;
  }
  error->set_reason("failed to fetch host metadata");
  qel_proto_make_error_response(*error);
  return 0;
}

int handle_transport_config_request() {
  const qel_control_proto::transport_config_input* input = qel_transport_config_input();
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL00090", 0, false, "QEL transport config request");
  // A request missing either the config or its version removes the stored transport config and
  // still answers OK.
  if (!input->has_config() || !input->has_config_version()) {
    qel_transport_config_remove();
    qel_proto_make_ok_response();
    return 0;
  }
  if (qel_transport_config_set()) {
    qel_proto_make_ok_response();
    // Once the new config is stored and acknowledged, the dispatch layer's connection is marked
    // failed.
    qel_dispatch_set_connection_failed();
    return 0;
  }
  qel_control_proto::transport_config_error* error = qel_transport_config_error();
  qel_log_write(__func__, QEL_LOG_ERROR, "QEL00089", 0, false, "%s", error->reason().c_str());
  qel_proto_make_error_response(*error);
  return 0;
}

// Appends the file in pieces; a read error is not the end of the file.
static bool append_coredump_chunks(FILE* f, const char* path) {
  uint8_t* chunk = (uint8_t*) qel_xmalloc(COREDUMP_CHUNK);
  bool ok = true;
  size_t n;
  // fread returns 0 both at end of file and on error, so ferror afterwards tells the two apart. n
  // never exceeds 4096, so the cast to int32_t is exact.
  while (ok && (n = fread(chunk, 1, COREDUMP_CHUNK, f)) > 0) {
    ok = append_data_section("qel_coredump_chunk", chunk, (int32_t) n);
    // An append failure ends the loop and skips the read-error check.
    if (!ok)
      qel_log_write("qel_send_coredump", QEL_LOG_DEBUG, "QEL0000", 0, false,
                    "Failed to append coredump chunk to the message.");
  }
  if (ok && ferror(f)) {
    qel_log_write("qel_send_coredump", QEL_LOG_DEBUG, "QEL0000", 0, false,
                  "Failed to read coredump file %s.", path);
    ok = false;
  }
  qel_xfree(chunk);
  return ok;
}

bool qel_send_coredump(qel_socket* conn, const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL0000", 0, false,
                  "Failed to open coredump file %s for sending.", path);
    return false;
  }
  bool ok = make_complex_message("qel_coredump");
  if (!ok) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL0000", 0, false,
                  "Failed to make qel_coredump message.");
  } else if (!append_coredump_chunks(f, path) ||
             !send_packet_with_sections(conn, COREDUMP_TIMEOUT_MS)) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL0000", 0, false, "Failed to send coredump");
    ok = false;
  }
  // Any failure after opening, including failed message creation, discards the pending packet. The
  // file is closed on every path past fopen.
  if (!ok) qel_proto_discard_packet();
  fclose(f);
  return ok;
}
