// The data-transport configuration: checking what the controller sends,
// storing it as "transport.conf", loading it again whenever the stored
// bytes change, unloading, and showing it for print-config.
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/config_store.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/provision.h"
#include "libqel/transport.h"
#include "libqel/transport_priv.h"
#include "qel_control_proto.piqi.pb.h"

// Checks the configuration the controller sends, stores the whole parsed input under ENTRY, and
// loads it back into the shared transport state whenever the SHA-1 of the stored bytes differs
// from the loaded one. A load keeps the parsed input, its digest and the "key: value" header lines
// that the process connection points to. The readers (enabled, get_config, print-config) each call
// update_transport_config first under the process lock, so they see whatever is stored at that
// moment. Unloading also drops the session, the preferred endpoint and the back-off that the
// upload half keeps in the same state.
static const char ENTRY[] = "transport.conf";
static const char DATA_TYPE[] = "hostmeta";
// Printed by print-config in place of every header value.
static const char MASK[] = "********";

// A static object is zero-initialized, so before the first load there is no loaded input, the
// digest is all zero and there are no lines.
qel_transport_state* transport_state() {
  static qel_transport_state state;
  return &state;
}

// Allocated on first use and never freed, so the dispatcher can parse into the same object on
// every request.
qel_control_proto::transport_config_input* qel_transport_config_input() {
  static qel_control_proto::transport_config_input* input =
      new qel_control_proto::transport_config_input();
  return input;
}

qel_control_proto::transport_config_error* qel_transport_config_error() {
  // Built once with an empty reason; a failed set overwrites the reason.
  static qel_control_proto::transport_config_error* error = [] {
    auto* e = new qel_control_proto::transport_config_error();
    e->set_reason("");
    return e;
  }();
  return error;
}

// An endpoint with only one of schema and host counts as not direct, and print_endpoint fills in
// the missing parts from the controller connection.
bool transport_is_direct(const transport::uri& endpoint) {
  return endpoint.has_schema() && endpoint.has_host();
}

// ---- checks ----

// A schema number this build does not know parses as an unknown field, not
// as a present schema; it still names a protocol we cannot speak.
static bool has_unknown_schema(const transport::uri& e) {
  // The loop returns true for any unknown field that carries the schema's field number, whatever
  // its value.
  const google::protobuf::UnknownFieldSet& unknown = e.GetReflection()->GetUnknownFields(e);
  for (int i = 0; i < unknown.field_count(); i++)
    if (unknown.field(i).number() == transport::uri::kSchemaFieldNumber) return true;
  return false;
}

// Header names are tokens; values carry no line breaks or NULs, so that an
// entry can never add lines of its own to a request.
static bool header_key_ok(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c <= 0x20 || c >= 0x7F || strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

static bool header_value_ok(const std::string& value) {
  // The length 3 keeps the NUL in the set of searched characters; the plain literal would end
  // before it.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The account id is one segment of every upload path: unreserved URL
// characters only (no "/", "?", "#", "%", blanks or controls), and not a
// dot segment.
static bool account_id_ok(const std::string& id) {
  // Only letters, digits and "-._~" are allowed, so "acct-01" passes while "a/b" and "%41" fail.
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (!isalnum(c) && !strchr("-._~", c)) return false;
  return true;
}

// The first failed check, or NULL.
static const char* config_fault(const transport_config::config& c) {
  // The checks run in this order and the first failure is the reason reported, so an input with no
  // valid account id and no endpoints reports the account id.
  if (!account_id_ok(c.account_id())) return "No valid account ID in transport config";
  if (c.endpoints_size() == 0) return "No endpoints in transport config";
  for (const transport::uri& e : c.endpoints()) {
    if (has_unknown_schema(e) ||
        (e.has_schema() && e.schema() != transport::http && e.schema() != transport::https))
      return "Unsupported protocol for transport endpoint";
    // A host that is absent is accepted and makes the endpoint indirect, but a host that is
    // present and empty is refused.
    if (e.has_host() && e.host().empty()) return "Invalid host for transport endpoint";
    // Ports above 65535 are refused because print_endpoint narrows the port to 16 bits.
    if (e.port() > 65535) return "Invalid port for transport endpoint";
  }
  if (c.has_request_headers()) {
    for (const qel_dict::elem& h : c.request_headers().elem()) {
      if (!header_key_ok(h.key())) return "Invalid header key in transport config";
      // build_lines reads value().str(), so each header must carry a string value.
      if (!h.has_value() || !h.value().has_str() || !header_value_ok(h.value().str()))
        return "Invalid header value in transport config";
    }
  }
  return nullptr;
}

// Checks run before any lock is taken. The loaded configuration stays as it is, and the next
// update_transport_config sees the new bytes and loads them.
bool qel_transport_config_set() {
  const qel_control_proto::transport_config_input* input = qel_transport_config_input();
  const char* fault = config_fault(input->config());
  if (fault) {
    qel_transport_config_error()->set_reason(fault);
    return false;
  }
  qel_lock_process_and_global();
  // The whole input is stored, config_version included, so its stored bytes change whenever the
  // version changes.
  bool stored = qel_config_store_structured_entry(*input, ENTRY);
  qel_unlock_process_and_global();
  if (!stored) {
    qel_transport_config_error()->set_reason("Failed to save transport config");
    return false;
  }
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL01601", 0, false, "Saved new transport config (%s)",
                input->config_version().c_str());
  return true;
}

void qel_transport_config_remove() {
  qel_lock_process_and_global();
  // A failed delete is only logged. The unload below still runs, but the entry may remain and be
  // loaded again by the next update.
  if (!qel_config_delete_entry(ENTRY))
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01616", 0, false,
                  "Failed to delete stored transport config");
  unload_transport_config();
  qel_unlock_process_and_global();
}

// ---- loading ----

static const char* loaded_version() {
  const qel_control_proto::transport_config_input* in = transport_state()->loaded;
  // Returns an empty string instead of NULL so that the result can go straight into a %s log
  // argument.
  return in && in->has_config_version() ? in->config_version().c_str() : "";
}

// conn.headers points at the same array, so it is cleared together with it to leave nothing
// pointing at freed lines.
static void free_lines(qel_transport_state* t) {
  for (int32_t i = 0; i < t->line_count; i++) qel_xfree(t->lines[i]);
  qel_xfree(t->lines);
  t->lines = nullptr;
  t->line_count = 0;
  t->conn.headers = nullptr;
  t->conn.header_count = 0;
}

void unload_transport_config() {
  qel_transport_state* t = transport_state();
  qel_lock_process();
  t->backoff_ms = 0;
  t->backoff_start = 0;
  t->preferred = 0;
  if (t->session) qel_socket_close(t->session, false);
  t->session = nullptr;
  free_lines(t);
  // The version is logged before the delete below, while it can still be read.
  if (t->loaded && t->loaded->has_config_version())
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL01600", 0, false, "Unloaded transport config (%s)",
                  loaded_version());
  // update_transport_config only treats a config as up to date when one is also loaded, so this
  // zeroed digest never matches on its own.
  memset(t->digest, 0, sizeof t->digest);
  delete t->loaded;
  t->loaded = nullptr;
  qel_unlock_process();
}

static void build_lines(qel_transport_state* t) {
  const transport_config::config& c = t->loaded->config();
  int32_t n = c.has_request_headers() ? c.request_headers().elem_size() : 0;
  // With no headers, lines stays NULL and the count is 0.
  t->lines = n ? (char**) qel_xcalloc((size_t) n, sizeof(char*)) : nullptr;
  for (int32_t i = 0; i < n; i++) {
    const qel_dict::elem& h = c.request_headers().elem(i);
    // A key "X-Env" with the value "prod" becomes the line "X-Env: prod".
    std::string line = h.key() + ": " + (h.has_value() ? h.value().str() : std::string());
    t->lines[i] = qel_xstrdup(line.c_str());
  }
  t->line_count = n;
  t->conn.headers = t->lines;
  t->conn.header_count = n;
}

// Parses and checks stored bytes; NULL when they do not make a configuration.
static qel_control_proto::transport_config_input* parse_stored(const uint8_t* data, int32_t size) {
  auto* in = new qel_control_proto::transport_config_input();
  // The stored bytes are checked again because they are read back from the store rather than taken
  // from the input that set checked.
  if (in->ParseFromArray(data, size) && !config_fault(in->config())) return in;
  delete in;
  return nullptr;
}

bool update_transport_config() {
  qel_transport_state* t = transport_state();
  qel_lock_process();
  const uint8_t* data = nullptr;
  int32_t size = qel_config_load_binary_entry(ENTRY, &data);
  bool ok = false;
  uint8_t digest[20];
  unsigned int length = 0;
  // With no readable entry the call reports false but leaves an already loaded configuration in
  // place.
  if (size < 0) {
    ok = false;
  } else if (EVP_Digest(data, (size_t) size, digest, &length, EVP_sha1(), nullptr) != 1) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01604", 0, false, "Could not parse transport config");
  } else if (t->loaded && memcmp(digest, t->digest, sizeof digest) == 0) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL01602", 0, false, "Transport config is up to date (%s)",
                  loaded_version());
    ok = true;
  } else if (auto* in = parse_stored(data, size)) {
    // The session, preferred endpoint and back-off belong to the old endpoints, so the unload
    // clears them before the new input is installed.
    unload_transport_config();
    t->loaded = in;
    memcpy(t->digest, digest, sizeof digest);
    build_lines(t);
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL01603", 0, false, "Loaded new transport config (%s)",
                  loaded_version());
    ok = true;
  } else {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01604", 0, false, "Could not parse transport config");
  }
  qel_unlock_process();
  return ok;
}

// Does not reload and takes no lock. The pointer stays valid until the next load or unload.
const char* qel_transport_config_version() {
  const qel_control_proto::transport_config_input* in = transport_state()->loaded;
  return in && in->has_config_version() ? in->config_version().c_str() : nullptr;
}

bool qel_transport_enabled() {
  qel_lock_process();
  bool enabled = false;
  // "hostmeta" counts as enabled only when a configuration is loaded after the update and lists
  // that type; listing it twice changes nothing.
  if (update_transport_config()) {
    for (const std::string& type : transport_state()->loaded->config().enabled_types())
      if (type == DATA_TYPE) enabled = true;
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL01605", 0, false, "Transport for data type %s is %s in config",
                  DATA_TYPE, enabled ? "enabled" : "disabled");
  } else {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL01606", 0, false,
                  "Transport for data type %s is disabled (no config)", DATA_TYPE);
  }
  qel_unlock_process();
  return enabled;
}

bool qel_transport_get_config(const char** account_id, int32_t* header_count,
                              const char* const** headers) {
  qel_lock_process();
  // When this returns false the output arguments are left untouched.
  bool ok = update_transport_config();
  if (ok) {
    qel_transport_state* t = transport_state();
    *account_id = t->loaded->config().account_id().c_str();
    *header_count = t->line_count;
    *headers = t->lines;
  }
  qel_unlock_process();
  return ok;
}

// ---- print-config ----

// One endpoint as print-config shows it: a direct endpoint by its own
// address, any other by the controller connection it is reached over.
static void print_endpoint(int index, const transport::uri& e) {
  char port[16] = "";
  if (transport_is_direct(e)) {
    if (e.port()) snprintf(port, sizeof port, ":%hu", (uint16_t) e.port());
    printf("endpoints_%d = %s://%s%s%s\n", index, e.schema() == transport::https ? "https" : "http",
           e.host().c_str(), port, e.uri_ref().c_str());
    return;
  }
  qel_http_conn c;
  memset(&c, 0, sizeof c);
  qel_config_init_http_conn(&c);
  // The endpoint's own port wins over the connection's. For example, port 0 with a connection port
  // of 8443 prints ":8443", and if both are 0 no port is printed.
  uint16_t p = e.port() ? (uint16_t) e.port() : c.port;
  if (p) snprintf(port, sizeof port, ":%hu", p);
  // The connection's url_host is preferred over its host, and an empty host is printed when
  // neither is set.
  const char* host = c.url_host ? c.url_host : c.host;
  printf("endpoints_%d = %s://%s%s%s\n", index, c.use_https ? "https" : "http", host ? host : "", port,
         e.uri_ref().c_str());
}

// Header values may carry credentials: only their names are shown.
void qel_transport_print_config() {
  qel_lock_process();
  // Prints nothing when no configuration can be loaded. Headers and endpoints appear in their
  // stored order.
  if (update_transport_config()) {
    const qel_control_proto::transport_config_input* in = transport_state()->loaded;
    const transport_config::config& c = in->config();
    printf("\n*** transport config ***\n\n");
    printf("account_id = %s\n", c.account_id().c_str());
    if (c.has_request_headers())
      for (int i = 0; i < c.request_headers().elem_size(); i++)
        printf("headers_%d = %s: %s\n", i, c.request_headers().elem(i).key().c_str(), MASK);
    for (int i = 0; i < c.endpoints_size(); i++) print_endpoint(i, c.endpoints(i));
    printf("enabled_types = ");
    for (int i = 0; i < c.enabled_types_size(); i++)
      printf("%s%s", i ? "," : "", c.enabled_types(i).c_str());
    printf("\n");
    printf("version = %s\n", in->config_version().c_str());
  }
  qel_unlock_process();
}

void qel_transport_install_hooks() {
  // Starts from a copy of the current hooks so that hooks set elsewhere are kept, and replaces
  // only these two.
  qel_config_hooks hooks = *qel_config_get_hooks();
  hooks.remove_transport_config = qel_transport_config_remove;
  hooks.print_transport_config = qel_transport_print_config;
  qel_config_set_hooks(&hooks);
}
