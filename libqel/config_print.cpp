// The diagnostic outputs "print-config" and "print-prov-meta". Secrets (the
// API key, the identity token, a proxy password) are never shown: the key
// and the token as a fixed mask, the proxy without its user information.
#include <cstdio>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/socket.h"

namespace {

// Printed in place of the API key and the identity token, so the output tells only whether one is
// held, never its text.
const char k_mask[] = "********";

const char* or_undefined(const char* text) { return text ? text : "<undefined>"; }
const char* bool_text(bool value) { return value ? "true" : "false"; }

// A port of 0 means no port was configured and the scheme's own port is used, so it is printed as
// a phrase rather than as 0.
void print_port(const char* name, uint16_t port) {
  if (port == 0)
    printf("%s = (protocol default)\n", name);
  else
    printf("%s = %hu\n", name, port);
}

// Printed only for agent and remote modes. The host type goes through qel_config_get_host_type, so
// with no configured or cached type, printing can run the detection hook and wait on the metadata
// services.
void print_identity(const qel_settings* s) {
  printf("    api_key = %s\n", s->api_key ? k_mask : "<undefined>");
  printf("    host_uuid = %s\n", or_undefined(s->host_uuid));
  printf("    role_inst_uuid = %s\n", or_undefined(s->role_instance_uuid));
  printf("    host_type = %s\n", qel_config_host_type_name(qel_config_get_host_type()));
}

void print_endpoints(const qel_settings* s) {
  printf("controller_host = %s\n", or_undefined(s->controller_host));
  print_port("controller_port", s->controller_port);
  // The backup endpoint lines appear only when a backup host is set; the primary host is always
  // printed, as "<undefined>" when absent.
  if (s->backup_controller_host) {
    printf("backup_controller_host = %s\n", s->backup_controller_host);
    print_port("backup_controller_port", s->backup_controller_port);
  }
  printf("use_direct_transport = %s\n", bool_text(s->use_direct_transport));
}

// Only filled slots are listed, numbered by their slot index from 0, so a gap in the arrays shows
// as a missing number.
void print_locations(const qel_settings* s) {
  for (int i = 0; i < QEL_MAX_BASE_DIRS; i++)
    if (s->base_dirs[i]) printf("%d. base directory = %s\n", i, s->base_dirs[i]);
  printf("shared directory = %s\n", s->shared_dir ? s->shared_dir : "");
  for (int i = 0; i < QEL_MAX_BASE_REG_PATHS; i++)
    if (s->base_reg_paths[i]) printf("%d. base registry path = %s\n", i, s->base_reg_paths[i]);
  printf("shared registry path = %s\n", s->shared_reg_path ? s->shared_reg_path : "");
}

// The three cases follow the proxy field's rule: NULL means the system default and an empty text
// means direct. Only a non-empty URL is passed through qel_socket_safe_url to strip user
// information; `shown` is filled and read only in that case.
void print_proxy(const char* proxy) {
  char shown[2 * QEL_SOCKET_TEXT];
  if (proxy && *proxy) qel_socket_safe_url(proxy, shown, sizeof shown);
  printf("proxy = %s\n", !proxy ? "(system default)" : *proxy ? shown : "(none)");
}

void print_connection(const qel_settings* s) {
  printf("compression_level = %d\n", s->compression_level);
  printf("use_http = %s\n", "true");
  printf("controller_url_path = %s\n", s->controller_url_path ? s->controller_url_path : "");
  print_proxy(s->proxy);
  printf("reg_inst_type = %s\n", qel_config_inst_type_name());
  printf("use_https = %s\n", bool_text(s->use_https));
  // Key and certificate paths matter only with HTTPS, and the CA path only when the server is
  // verified; without HTTPS the customer id is shown instead.
  if (s->use_https) {
    printf("    host_key_path = %s\n", s->host_key_path ? s->host_key_path : "");
    printf("    host_cert_path = %s\n", s->host_cert_path ? s->host_cert_path : "");
    printf("    https_verify_server = %s\n", bool_text(s->https_verify_server));
    if (s->https_verify_server) printf("        ca_cert_path = %s\n", s->ca_cert_path ? s->ca_cert_path : "");
  } else {
    printf("    cust_uuid = %s\n", s->cust_uuid ? s->cust_uuid : "");
  }
}

}  // namespace

// The program's own section comes first, then the transport section from its hook, then the
// library settings. The final flush makes the output complete even when the process exits or its
// output is piped.
void qel_config_print(const qel_settings* s) {
  if (qel_config_print_callback()) qel_config_print_callback()();
  if (qel_config_get_hooks()->print_transport_config) qel_config_get_hooks()->print_transport_config();
  printf("\n*** qel config ***\n\n");
  printf("product = %s\n", s->product ? s->product : "");
  printf("mode = %s\n", qel_config_mode_name(s->mode));
  if (s->mode == QEL_MODE_AGENT || s->mode == QEL_MODE_REMOTE) print_identity(s);
  printf("instance_id = %s\n", s->instance_id ? s->instance_id : "");
  printf("log_level = %s\n", qel_config_log_level_name(s->log_config.level));
  printf("log_file_mbytes = %u\n", s->log_config.log_file_mbytes);
  print_endpoints(s);
  print_locations(s);
  print_connection(s);
  printf("\n");
  fflush(stdout);
}

// Without the identity-document module nothing is fetched, and like any
// failed fetch nothing more is printed.
void qel_config_print_prov_meta() {
  // Printed even when the fetch fails or no fetch hook is installed.
  printf("X-Vantrel-Inst-Type: %s\n", qel_config_inst_type_name());
  bool (*fetch)(qel_buffer*, qel_buffer*) = qel_config_get_hooks()->fetch_prov_identity;
  qel_buffer document = {}, token = {};
  if (fetch && fetch(&document, &token)) {
    // Only whether a non-empty token came back is shown; its text is masked.
    bool has_token = token.length > 0 && token.data[0] != 0;
    printf("X-Vantrel-Identity-Token: %s\n", has_token ? k_mask : "");
    // strnlen bounds the print by the buffer length, so a document with no terminating NUL is cut
    // at its length and one with an early NUL is cut there.
    int length = (int) strnlen((const char*) document.data, document.length);
    if (length > 0) printf("%.*s\n", length, (const char*) document.data);
  }
  qel_buffer_free(&token);
  qel_buffer_free(&document);
  fflush(stdout);
}
