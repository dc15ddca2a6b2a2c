// Provisioning identity documents of Azure (token: the VM id, else the
// machine UUID), of ECS/Fargate tasks (token from the task ARN) and of
// every other host (host name and addresses, no token).
#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "libqel/alloc.h"
#include "libqel/cloud.h"
#include "libqel/ecs.h"
#include "libqel/config.h"
#include "libqel/host_addr.h"
#include "libqel/identity_doc.h"
#include "libqel/identity_doc_priv.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_net.h"
#include "libqel/windows/wnq_sysinfo.h"

// AZ_COMPUTE and AZ_TEXT join a leaf by literal concatenation, so AZ_COMPUTE "vmId" AZ_TEXT is one
// path string carrying the text-format query.
#define AZ_COMPUTE "/metadata/instance/compute/"
#define AZ_TEXT "?api-version=2017-08-01&format=text"

// Like ec2_item, but it logs nothing; each caller logs with its own id.
static bool azure_item(qel_socket* s, qel_buffer* header, time_t start, qel_buffer* out, bool identity,
                       const char* path) {
  return qel_host_fetch_api_meta_item(s, header, start, QEL_CLOUD_BUDGET_MS, QEL_HOST_TYPE_MS_AZURE, out,
                                      identity, "%s", path);
}

// The token: the VM id's line, else the machine UUID (empty when none).
static bool azure_token(qel_socket* s, qel_buffer* header, time_t start, qel_buffer* token) {
  const char* fn = "fetch_azure_registration_body_identity_token";
  qel_buffer answer = {};
  if (!azure_item(s, header, start, &answer, true, AZ_COMPUTE "vmId" AZ_TEXT)) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL01409", 0, false, "Could not fetch Azure VM ID");
    qel_buffer_free(&answer);
    return false;
  }
  // A fetch failure returns false. Only a reply with no first line falls back to the machine UUID.
  const char* id = qel_host_first_line((char*)answer.data, true);
  if (!id) {
    qel_log_write(fn, QEL_LOG_TRACE, "QEL01410", 0, false,
                  "VM ID is not available through instance metadata; using machine UUID");
    id = wnq_system_get_machine_uuid();
  }
  // When the UUID is also missing or empty, only the NUL is written, so the token is "" with
  // length 1.
  if (id && *id) doc_text(token, id);
  doc_end(token);
  // The buffer that held the VM id is zeroed across its capacity before it is freed.
  memset(answer.data, 0, answer.capacity);
  qel_buffer_free(&answer);
  return true;
}

// Opens a session, sets the header, gets the token, then the subscription id. A token failure
// writes nothing to doc. A subscription failure leaves an unclosed "{" in doc, which the
// dispatcher clears when false comes back.
bool fetch_azure_registration_body_identity_token(qel_buffer* doc, qel_buffer* token) {
  const char* fn = __func__;
  time_t start = time(nullptr);
  qel_socket* s = qel_host_open_metadata_session(nullptr);
  if (!s) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL01408", 0, false, "Could not fetch Azure instance data");
    return false;
  }
  qel_buffer header = {};
  // sizeof the literal counts its NUL, so 15 bytes are copied, terminator included.
  qel_buffer_append(&header, sizeof "Metadata: true", "Metadata: true");
  header.length--;  // NUL-terminated, the NUL not counted
  qel_buffer answer = {};
  bool ok = azure_token(s, &header, start, token);
  if (ok) {
    doc_text(doc, "{\"environment_type\": \"azure\"");
    ok = azure_item(s, &header, start, &answer, false, AZ_COMPUTE "subscriptionId" AZ_TEXT);
    if (!ok) qel_log_write(fn, QEL_LOG_ERROR, "QEL01411", 0, false, "Could not fetch Azure subscription ID");
  }
  // The subscription member is optional: an answer with no first line leaves it out, yet the
  // document still succeeds.
  const char* id = ok ? qel_host_first_line((char*)answer.data, true) : nullptr;
  if (id) {
    doc_text(doc, ", \"subscription_id\": ");
    doc_string(doc, id);
  }
  if (ok) doc_text(doc, "}");
  qel_buffer_free(&answer);
  qel_buffer_free(&header);
  qel_socket_close(s, false);
  return ok;
}

// The first line of the string member name of the JSON document at the
// first path_length characters of path; NULL when any of it is missing.
static char* ecs_member_line(qel_socket* s, time_t start, uint32_t budget, const char* path,
                             size_t path_length, const char* name, bool loud) {
  // Each lookup starts with its own empty header and answer, both freed before returning.
  qel_buffer header = {}, answer = {};
  char* found = nullptr;
  // "%.*s" takes only the first path_length characters, so a prefix of path is fetched without
  // copying it.
  if (qel_host_fetch_api_meta_item(s, &header, start, budget, QEL_HOST_TYPE_AMAZON_ECS, &answer, false, "%.*s",
                                   (int)path_length, path)) {
    // A fetch with no body parses as "", fails, and gives a null doc; the member lookup on a null
    // doc yields none.
    json_t* doc = qel_json_load((const char*)answer.data, loud);
    qel_json_value v;
    if (qel_json_get_member(&v, doc, name) == QEL_JSON_STRING) {
      // The string is copied because qel_host_first_line takes writable text and the view belongs
      // to the document. The line is copied again so it outlives copy; the caller frees it with
      // qel_xfree.
      char* copy = qel_xstrdup(v.string.text);
      char* line = qel_host_first_line(copy, false);
      if (line) found = qel_xstrdup(line);
      qel_xfree(copy);
    }
    qel_json_release(&doc);
  }
  qel_buffer_free(&answer);
  qel_buffer_free(&header);
  return found;
}

// The current container's id from its own metadata document, the task
// path without its last "/task"; NULL when not found.
static char* ecs_docker_id(qel_socket* s, time_t start, uint32_t budget, const char* task_path) {
  size_t n = strlen(task_path);
  // The suffix test ignores case, so "/x/TASK" gives the prefix "/x". A path under 5 characters,
  // or without the suffix, yields NULL without a fetch.
  if (n < 5 || strcasecmp(task_path + n - 5, "/task") != 0) return nullptr;
  // loud is false: a parse failure is only traced, since the docker id is optional.
  return ecs_member_line(s, start, budget, task_path, n - 5, "DockerId", false);
}

// The task ARN's line from the task document; NULL after logging.
static char* ecs_task_arn(qel_socket* s, time_t start, uint32_t budget, const char* task_path) {
  // loud is true because the ARN is required and a parse failure should show at error level.
  char* arn = ecs_member_line(s, start, budget, task_path, strlen(task_path), "TaskARN", true);
  if (!arn)
    qel_log_write("fetch_ecs_registration_body_identity_token", QEL_LOG_ERROR, "QEL01422", 0, false,
                  "Could not fetch ECS task ARN");
  return arn;
}

bool fetch_ecs_registration_body_identity_token(qel_buffer* doc, qel_buffer* token) {
  const char* fn = __func__;
  qel_http_conn conn;
  // With no task metadata connection it returns false without logging here.
  if (!qel_container_get_ecs_task_meta_conn(&conn)) return false;
  char path[QEL_CLOUD_PATH_MAX + 1];
  // A null prefix gives an empty path; a longer prefix is cut to QEL_CLOUD_PATH_MAX characters.
  snprintf(path, sizeof path, "%s", conn.path_prefix ? conn.path_prefix : "");
  conn.store_headers = 1;  // proxies are told by their "Via" header
  time_t start = time(nullptr);
  // A positive transfer timeout replaces the default budget for every fetch, all timed from one
  // start.
  uint32_t budget = conn.transfer_timeout_ms > 0 ? (uint32_t)conn.transfer_timeout_ms : (uint32_t)QEL_CLOUD_BUDGET_MS;
  qel_socket* s = qel_socket_connect_ex(&conn, false, false, qel_cfg->debug_http ? 2 : 0);
  if (!s) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL01421", 0, false, "Could not fetch ECS task metadata");
    return false;
  }
  char* arn = ecs_task_arn(s, start, budget, path);
  // The token is the UUID-shaped MD5 text of the ARN's first line.
  bool ok = arn && identity_md5_token(arn, token);
  if (ok) {
    doc_text(doc, "{\"environment_type\": \"aws\", \"metadata\": {\"launch_type\": \"fargate\", \"task_arn\": ");
    doc_string(doc, arn);
    // A missing docker id logs a warning and the document succeeds without that member.
    char* docker_id = ecs_docker_id(s, start, budget, path);
    if (docker_id) {
      doc_text(doc, ", \"docker_id\": ");
      doc_string(doc, docker_id);
    } else {
      qel_log_write(fn, QEL_LOG_WARNING, "QEL01423", 0, false, "Could not find the current container id");
    }
    qel_xfree(docker_id);
    doc_text(doc, "}}");
  }
  // After connecting, arn is freed and the socket closed on every path.
  qel_xfree(arn);
  qel_socket_close(s, false);
  return ok;
}

// Public, private and special addresses describe the host; loopback,
// unspecified and multicast ones do not.
static bool listed_address(const uint8_t* raw, char* out, size_t size) {
  sockaddr_storage ss;
  // The raw bytes are copied into a typed local before classifying.
  memcpy(&ss, raw, sizeof ss);
  int cls = qel_host_classify_addr(&ss);
  // This relies on the classes being ordered so that kept ones are no greater than
  // QEL_ADDR_SPECIAL; an address whose text conversion fails is skipped too.
  return cls <= QEL_ADDR_SPECIAL && qel_host_ip_ntoa(&ss, out, size);
}

static void local_addresses(qel_buffer* doc) {
  uint32_t count = 0;
  wnq_local_addr* addrs = nullptr;
  // When listing fails, ip_addresses is left out entirely and the document still succeeds.
  if (wnq_system_get_local_addrs(&count, &addrs) != 0) {
    qel_log_write("fetch_local_registration_body_identity_token", QEL_LOG_WARNING, "QEL01415", 0, false,
                  "Unable to get local IPs");
    return;
  }
  doc_text(doc, ", \"ip_addresses\": [");
  // first decides whether a separator is written; if every address is filtered out, the member is
  // "[]".
  bool first = true;
  for (uint32_t i = 0; i < count; i++) {
    char text[64];
    if (!listed_address(addrs[i].addr, text, sizeof text)) continue;
    if (!first) doc_text(doc, ", ");
    doc_string(doc, text);
    first = false;
  }
  doc_text(doc, "]");
  qel_xfree(addrs);
}

// Always succeeds and writes no token; the dispatcher then gives the token its NUL.
bool fetch_local_registration_body_identity_token(qel_buffer* doc, qel_buffer* token) {
  doc_text(doc, "{\"environment_type\": \"datacenter\"");
  char name[WNQ_COMPUTER_NAME_SIZE];
  uint32_t e = wnq_system_get_computer_name(name);
  // A hostname failure leaves out local_hostname and logs the error code with the warning.
  if (e) {
    qel_log_write(__func__, QEL_LOG_WARNING, "QEL01414", (int)e, true, "Unable to get local hostname");
  } else {
    // Lowercases byte by byte, so "WEB-01" becomes "web-01".
    for (char* p = name; *p; p++) *p = (char)tolower((unsigned char)*p);
    doc_text(doc, ", \"local_hostname\": ");
    doc_string(doc, name);
  }
  local_addresses(doc);
  doc_text(doc, "}");
  return true;
}
