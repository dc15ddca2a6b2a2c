// The data-transport configuration in force, kept in memory for this run.
// Persisting it ("transport.conf") and the uploads are not here yet.
#include "libqel/transport.h"

#include "libqel/log.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"

static qel_control_proto::transport_config_input* g_input;
static qel_control_proto::transport_config_error* g_error;
static qel_control_proto::transport_config_input* g_loaded;

qel_control_proto::transport_config_input* qel_transport_config_input() {
  if (!g_input) g_input = new qel_control_proto::transport_config_input();
  return g_input;
}

qel_control_proto::transport_config_error* qel_transport_config_error() {
  if (!g_error) {
    g_error = new qel_control_proto::transport_config_error();
    g_error->set_reason("");
  }
  return g_error;
}

// The first failed check, or NULL.
static const char* config_fault(const transport_config::config& c) {
  if (c.account_id().empty()) return "No valid account ID in transport config";
  if (c.endpoints_size() == 0) return "No endpoints in transport config";
  for (const transport::uri& e : c.endpoints()) {
    if (e.has_schema() && e.schema() != transport::http && e.schema() != transport::https)
      return "Unsupported protocol for transport endpoint";
    if (e.has_host() && e.host().empty()) return "Invalid host for transport endpoint";
    if (e.port() > 65535) return "Invalid port for transport endpoint";
  }
  if (c.has_request_headers()) {
    for (const qel_dict::elem& h : c.request_headers().elem()) {
      if (h.key().empty()) return "Invalid header key in transport config";
      if (!h.has_value() || !h.value().has_str()) return "Invalid header value in transport config";
    }
  }
  return nullptr;
}

bool qel_transport_config_set() {
  const char* fault = config_fault(qel_transport_config_input()->config());
  if (fault) {
    qel_transport_config_error()->set_reason(fault);
    return false;
  }
  if (!g_loaded) g_loaded = new qel_control_proto::transport_config_input();
  g_loaded->CopyFrom(*qel_transport_config_input());
  return true;
}

void qel_transport_config_remove() {
  delete g_loaded;
  g_loaded = nullptr;
}

bool update_transport_config() { return g_loaded != nullptr; }

const char* qel_transport_config_version() {
  return g_loaded && g_loaded->has_config_version() ? g_loaded->config_version().c_str() : nullptr;
}

bool qel_transport_get_config(const char** account_id, int32_t* header_count,
                              const char* const** headers) {
  return false;
}

// Placeholders until the uploads land; see transport.h.
bool qel_transport_send_ex(const void*, int32_t, int32_t, transport::status*) { return false; }
bool qel_transport_enabled() { return false; }
void unload_transport_config() { qel_transport_config_remove(); }
void qel_transport_print_config() {}
void qel_transport_install_hooks() {}
