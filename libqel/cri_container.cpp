// Inspecting one CRI container and its pod into a container dictionary, and
// the JSON and time helpers that the CRI listing shares.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libqel/cri_priv.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/grpc.h"
#include "libqel/host_addr.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "qel-proto/cri_api.pb.h"

namespace {

typedef google::protobuf::Map<std::string, std::string> string_map;

// What the pod tells about the container's host name and addresses.
struct pod_facts {
  bool host_network;
  bool hostname_found;
  bool has_addrs;
};

// The container's own four address lists.
struct container_addrs {
  qel_buffer bufs[4];
  qel_host_addr_lists lists;
};

// Must run before any address is added: it zeroes the buffers and points each of the four lists at
// its own buffer. Because the lists point into this same struct, a copy made afterwards would
// still point at the original's buffers.
void addrs_begin(container_addrs* a) {
  memset(a, 0, sizeof(*a));
  for (int i = 0; i < 4; i++) a->lists.list[i] = &a->bufs[i];
}

// Releases the four buffers that addrs_begin wired up. The list pointers still point at them, so
// the lists must not be used after this call.
void addrs_free(container_addrs* a) {
  for (auto& b : a->bufs) qel_buffer_free(&b);
}

// Looks up the "info" entry that a verbose CRI reply carries and parses its text as JSON. Returns
// nullptr when the map has no "info" entry. Otherwise the caller owns the result and releases it
// with qel_json_release.
json_t* load_info(const string_map& info) {
  auto it = info.find("info");
  return it == info.end() ? nullptr : qel_json_load(it->second.c_str(), false);
}

// The member of that name when it is of that kind, else NULL.
const json_t* member_of(const json_t* object, const char* name, qel_json_kind kind) {
  // Works for object and array members, whose value is read from v.container.
  qel_json_value v;
  return qel_json_get_member(&v, object, name) == kind ? v.container : nullptr;
}

// object.a.b... when every step is an object (last of kind last_kind).
const json_t* path_of(const json_t* object, const char* a, const char* b, const char* c,
                      qel_json_kind last_kind) {
  // Each step must be an object except the last, which must be of last_kind. When b or c is null,
  // the walk stops earlier. For example, path_of(doc, "config", "linux", "security_context",
  // QEL_JSON_OBJECT) needs doc.config and config.linux to be objects and returns
  // linux.security_context only if it is an object too.
  const json_t* o = member_of(object, a, b ? QEL_JSON_OBJECT : last_kind);
  if (o && b) o = member_of(o, b, c ? QEL_JSON_OBJECT : last_kind);
  if (o && c) o = member_of(o, c, last_kind);
  return o;
}

// False for a missing member, a member that is not a string, or a zero-length string. strnlen cuts
// the text at an embedded NUL, so a string that starts with NUL also gives false.
bool nonempty_string(const json_t* object, const char* name, std::string* out) {
  qel_json_value v;
  if (qel_json_get_member(&v, object, name) != QEL_JSON_STRING || v.string.length == 0)
    return false;
  out->assign(v.string.text, strnlen(v.string.text, v.string.length));
  return !out->empty();
}

// A JSON integer, or a string that is wholly a decimal integer; not 0 and
// within 32 bits.
bool info_pid(const json_t* doc, int32_t* pid) {
  qel_json_value v;
  long long n = 0;
  qel_json_kind kind = qel_json_get_member(&v, doc, "pid");
  if (kind == QEL_JSON_INTEGER) {
    n = v.integer;
  } else if (kind == QEL_JSON_STRING) {
    const char* p = v.string.text;
    // An optional leading sign is skipped before the digit check.
    size_t len = v.string.length, i = (len && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
    // Rejects "", a lone "+" or "-", and anything longer than 20 characters, the length of the
    // most negative 64-bit value. Every remaining character must be a digit, so strtoll reads the
    // whole text: "+42" gives 42, while "4a" and " 4" are rejected.
    if (i == len || len > 20) return false;
    for (size_t k = i; k < len; k++)
      if (p[k] < '0' || p[k] > '9') return false;
    n = strtoll(p, nullptr, 10);
  } else {
    return false;
  }
  // A pid of 0 is refused, as is anything outside int32. For example, 3000000000 fails here even
  // though strtoll read it.
  if (n == 0 || n < INT32_MIN || n > INT32_MAX) return false;
  *pid = (int32_t) n;
  return true;
}

// Labels go in under their own keys, and annotations under "annotation." plus the key. Annotations
// with empty keys are skipped, but labels are passed on as they are. Both go through the same
// state, which finish_container reads later.
void add_labels(const string_map& labels, const string_map& annotations, qel_dict::dict* c,
                qel_container_labels* state) {
  for (const auto& [key, value] : labels) add_container_label(key.c_str(), value.c_str(), c, state);
  for (const auto& [key, value] : annotations) {
    if (key.empty()) continue;
    std::string name = "annotation." + key;
    add_container_label(name.c_str(), value.c_str(), c, state);
  }
}

// Each nonempty pod IP goes into both the container's own lists and the listing's shared host
// lists. It also marks has_addrs, which makes finish_container write the container's addresses.
void add_pod_address(const std::string& ip, const container_addrs* a, const cri_listing* l,
                     pod_facts* facts) {
  if (ip.empty()) return;
  qel_host_add_metadata_text_addr(ip.c_str(), nullptr, &a->lists);
  qel_host_add_metadata_text_addr(ip.c_str(), nullptr, l->host_lists);
  facts->has_addrs = true;
}

// Maps the pod's network namespace mode onto a Docker-style string. CONTAINER uses this
// container's own id, NODE gives "host" and sets host_network, and TARGET uses the target id. Any
// other mode becomes "pod:" plus the pod id: for example, pod "abc" gives "pod:abc".
void add_network_mode(const runtime::v1::PodSandboxStatus& pod, const std::string& id,
                      const std::string& pod_id, qel_dict::dict* c, pod_facts* facts) {
  const runtime::v1::NamespaceOption& options = pod.linux().namespaces().options();
  std::string mode;
  switch (options.network()) {
    case runtime::v1::CONTAINER: mode = "container:" + id; break;
    case runtime::v1::NODE:
      mode = "host";
      facts->host_network = true;
      break;
    case runtime::v1::TARGET: mode = "container:" + options.target_id(); break;
    default: mode = "pod:" + pod_id; break;
  }
  qel_dict_add_string(c, "network_mode", mode.c_str());
}

// Host name, security context and port mappings from the pod's extended
// information.
void add_pod_info(cri_listing* l, const json_t* doc, qel_dict::dict* c,
                  qel_container_labels* state, qel_dict::list* secopts, pod_facts* facts) {
  std::string hostname;
  // The host name from config is preferred. runtimeSpec is consulted below only when config gave
  // none.
  if (const json_t* config = member_of(doc, "config", QEL_JSON_OBJECT)) {
    if (nonempty_string(config, "hostname", &hostname)) {
      qel_dict_add_string(c, "local_hostname", hostname.c_str());
      facts->hostname_found = true;
    }
    if (const json_t* sc = path_of(config, "linux", "security_context", nullptr, QEL_JSON_OBJECT))
      add_json_object_fields(&l->scratch, sc, secopts, nullptr);
    const json_t* ports = member_of(config, "port_mappings", QEL_JSON_ARRAY);
    // Port mappings are written only when the label state asks for them.
    if (state->port_mapping && ports)
      qel_container_add_port_mappings(ports, "container_port", "host_ip", "host_port", c);
  }
  const json_t* spec = member_of(doc, "runtimeSpec", QEL_JSON_OBJECT);
  if (!facts->hostname_found && spec && nonempty_string(spec, "hostname", &hostname)) {
    qel_dict_add_string(c, "local_hostname", hostname.c_str());
    facts->hostname_found = true;
  }
}

void add_pod(cri_listing* l, const std::string& id, const std::string& pod_id, qel_dict::dict* c,
             qel_container_labels* state, qel_dict::list* secopts, const container_addrs* a,
             pod_facts* facts) {
  // Writes nothing about the pod unless the status call succeeds. Fields go in this order: pod id,
  // network mode, primary then additional addresses, labels and annotations, and last the extended
  // information.
  runtime::v1::PodSandboxStatusRequest req;
  runtime::v1::PodSandboxStatusResponse resp;
  char method[QEL_GRPC_PATH_MAX + 1];
  cri_method_path(method, "/runtime.%s.RuntimeService/PodSandboxStatus", l->api);
  req.set_pod_sandbox_id(pod_id);
  req.set_verbose(true);
  // An empty pod id is caught before the call, so no request is sent for it; it logs the same
  // warning as a failed call.
  if (pod_id.empty() || !cri_call(l, method, req, &resp) ||
      resp.status().id().empty()) {
    qel_log_write("get_cri_container_details", QEL_LOG_WARNING, "QEL02241", 0, false,
                  "Failed to get pod info for container '%s'", id.c_str());
    return;
  }
  const runtime::v1::PodSandboxStatus& pod = resp.status();
  qel_dict_add_string(c, "pod", pod_id.c_str());
  add_network_mode(pod, id, pod_id, c, facts);
  add_pod_address(pod.network().ip(), a, l, facts);
  for (const auto& extra : pod.network().additional_ips()) add_pod_address(extra.ip(), a, l, facts);
  add_labels(pod.labels(), pod.annotations(), c, state);
  json_t* doc = load_info(resp.info());
  // A reply without extended information keeps the fields already written and only logs at trace
  // level.
  if (!doc) {
    qel_log_write("get_cri_container_details", QEL_LOG_TRACE, "QEL02239", 0, false,
                  "No extended pod info for container '%s'", id.c_str());
    return;
  }
  add_pod_info(l, doc, c, state, secopts, facts);
  qel_json_release(&doc);
}

// Status call and the checks that leave a container out; the status and
// its extended information (doc) when it is to be reported.
bool container_status(cri_listing* l, const std::string& id,
                      runtime::v1::ContainerStatusResponse* resp, json_t** doc, int32_t* pid) {
  // The checks run in order: the status call, running state, extended information, then pid. On
  // true, doc is loaded and owned by the caller. No false return leaves a doc for the caller to
  // release: the only load that succeeds before a refusal is released at the pid check.
  const char* func = "get_cri_container_details";
  runtime::v1::ContainerStatusRequest req;
  char method[QEL_GRPC_PATH_MAX + 1];
  cri_method_path(method, "/runtime.%s.RuntimeService/ContainerStatus", l->api);
  req.set_container_id(id);
  req.set_verbose(true);
  if (!cri_call(l, method, req, resp) || resp->status().id().empty()) {
    qel_log_write(func, QEL_LOG_WARNING, "QEL02242", 0, false,
                  "Skipping container '%s' (failed to get details)", id.c_str());
    return false;
  }
  // The list call already filters for running containers; this checks the state again in the
  // status reply.
  if (resp->status().state() != runtime::v1::CONTAINER_RUNNING) {
    qel_log_write(func, QEL_LOG_TRACE, "QEL02238", 0, false, "Skipping container '%s' (not running)",
                  id.c_str());
    return false;
  }
  *doc = load_info(resp->info());
  if (!*doc) {
    qel_log_write(func, QEL_LOG_WARNING, "QEL02236", 0, false,
                  "Skipping container '%s' (no extended info)", id.c_str());
    return false;
  }
  if (!info_pid(*doc, pid)) {
    qel_json_release(doc);
    qel_log_write(func, QEL_LOG_WARNING, "QEL02237", 0, false, "Skipping container '%s' (no pid)",
                  id.c_str());
    return false;
  }
  return true;
}

// Creates "container_metadata" and its "containers" list on first use, then appends an empty
// dictionary. It is called only once container_status has accepted the container, so a skipped
// container leaves no entry.
qel_dict::dict* new_container(cri_listing* l) {
  qel_dict::dict* cm = cri_container_metadata(l);
  if (!l->containers) l->containers = qel_dict_add_list(cm, "containers");
  return l->containers->add_elem()->mutable_dict();
}

// created_at is in nanoseconds. "created" is written only for a positive time that formats
// successfully, and "name" is omitted when it is empty.
void add_status_fields(const runtime::v1::ContainerStatus& st, const std::string& id,
                       const std::string& image_ref, int32_t pid, qel_dict::dict* c) {
  qel_dict_add_string(c, "id", id.c_str());
  qel_dict_add_string(c, "image", image_ref.c_str());
  qel_dict_add_int(c, "pid", pid);
  if (!st.metadata().name().empty()) qel_dict_add_string(c, "name", st.metadata().name().c_str());
  char created[QEL_CRI_TIME_SIZE];
  if (st.created_at() > 0 && qel_time_rfc3339(created, st.created_at()) == 0)
    qel_dict_add_string(c, "created", created);
}

// The container's own security context goes into the same secopts list that the pod's will join.
// The runtime spec's process arguments become "command", with empty arguments kept.
void add_container_info(cri_listing* l, const json_t* doc, qel_dict::list* secopts,
                        qel_dict::dict* c) {
  if (const json_t* sc = path_of(doc, "config", "linux", "security_context", QEL_JSON_OBJECT))
    add_json_object_fields(&l->scratch, sc, secopts, nullptr);
  if (const json_t* args = path_of(doc, "runtimeSpec", "process", "args", QEL_JSON_ARRAY))
    add_json_string_list(args, "command", true, c);
}

void finish_container(qel_dict::list* secopts, const qel_container_labels& state,
                      container_addrs* a, const pod_facts& facts, qel_dict::dict* c) {
  // Container and pod may report the same option, so the list is sorted and made unique before
  // being swapped into "security_opt". The swap leaves secopts empty.
  if (secopts->elem_size()) {
    qel_dict_list_normalize(secopts, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0, 0);
    qel_dict_add_list(c, "security_opt")->Swap(secopts);
  }
  if (state.kind != 0) qel_container_set_orchestrator_type(state.kind, c);
  if (facts.has_addrs)
    qel_host_add_addresses(c, &a->lists, false, facts.host_network && !facts.hostname_found);
  addrs_free(a);
}

}  // namespace

qel_dict::dict* cri_container_metadata(cri_listing* l) {
  // Created on first need and cached in the listing, so every caller shares one
  // "container_metadata" dictionary.
  if (!l->container_metadata) l->container_metadata = qel_dict_add_dict(l->metadata, "container_metadata");
  return l->container_metadata;
}

// Skips the container, writing nothing, when it has no image reference or container_status refuses
// it. Otherwise it fills a new dictionary from the container's status, then from its pod.
// finish_container runs last because it needs the security options and pod facts from both.
bool get_cri_container_details(cri_listing* l, const std::string& id, const std::string& pod_id,
                               const std::string& image_ref) {
  const char* func = "get_cri_container_details";
  qel_log_write(func, QEL_LOG_TRACE, "QEL02235", 0, false,
                "Inspecting container '%s' (pod '%s', image '%s')", id.c_str(), pod_id.c_str(),
                image_ref.c_str());
  if (image_ref.empty()) {
    qel_log_write(func, QEL_LOG_WARNING, "QEL02243", 0, false, "Skipping container '%s' (no image)",
                  id.c_str());
    return false;
  }
  runtime::v1::ContainerStatusResponse resp;
  json_t* doc = nullptr;
  int32_t pid = 0;
  if (!container_status(l, id, &resp, &doc, &pid)) return false;
  qel_dict::dict* c = new_container(l);
  container_addrs addrs;
  addrs_begin(&addrs);
  add_status_fields(resp.status(), id, image_ref, pid, c);
  qel_container_labels state;
  // The label state starts as Docker. The same state then takes the container's labels and, inside
  // add_pod, the pod's, before finish_container reads its kind.
  qel_container_labels_begin(&state, QEL_ORCH_DOCKER);
  add_labels(resp.status().labels(), resp.status().annotations(), c, &state);
  qel_dict::list secopts;
  add_container_info(l, doc, &secopts, c);
  qel_json_release(&doc);
  // resp is not read after this point, so it is cleared before the pod call.
  resp.Clear();
  pod_facts facts = {false, false, false};
  add_pod(l, id, pod_id, c, &state, &secopts, &addrs, &facts);
  finish_container(&secopts, state, &addrs, facts, c);
  return true;
}

// --- JSON and time helpers

void add_json_string_list(const json_t* json, const char* key, bool keep_empty,
                          qel_dict::dict* d) {
  // Non-string elements are skipped, and empty strings are kept only when keep_empty is set. For
  // example, ["a", 1, ""] gives ["a"] without keep_empty and ["a", ""] with it. The key is written
  // only when something was kept.
  qel_dict::list taken;
  size_t n = qel_json_size(json);
  for (size_t i = 0; i < n; i++) {
    qel_json_value v;
    if (qel_json_get_element(&v, json, i, nullptr) != QEL_JSON_STRING) continue;
    if (v.string.length == 0 && !keep_empty) continue;
    taken.add_elem()->set_str(std::string(v.string.text, strnlen(v.string.text, v.string.length)));
  }
  if (taken.elem_size()) qel_dict_add_list(d, key)->Swap(&taken);
}

// The text of one JSON value as a C string in scratch; false for none.
static bool render_json(qel_buffer* scratch, const json_t* value, bool quote_strings) {
  // scratch is reset on every call. On true it holds NUL-terminated text: scalars go through num,
  // strings unquoted (cut at an embedded NUL) or quoted, and arrays and objects as dumped JSON.
  qel_json_value v;
  char num[64];
  scratch->length = 0;
  switch (qel_json_get_value(&v, value)) {
    case QEL_JSON_NULL: qel_snprintf(num, sizeof(num), "null"); break;
    case QEL_JSON_BOOLEAN: qel_snprintf(num, sizeof(num), "%s", v.boolean ? "true" : "false"); break;
    case QEL_JSON_INTEGER: qel_snprintf(num, sizeof(num), "%lld", (long long) v.integer); break;
    // %.17g prints enough digits for the double to read back unchanged.
    case QEL_JSON_REAL: qel_snprintf(num, sizeof(num), "%.17g", v.real); break;
    case QEL_JSON_STRING:
      if (!quote_strings) {
        qel_buffer_append(scratch, (uint32_t) strnlen(v.string.text, v.string.length), v.string.text);
        qel_buffer_append(scratch, 1, "");
        return true;
      }
      qel_buffer_append(scratch, 1, "\"");
      qel_json_encode_document_as_string(scratch, v.string.text);
      scratch->length--;  // the NUL
      // The two bytes are the closing quote and the terminator of the literal, which puts back the
      // NUL removed just above.
      qel_buffer_append(scratch, 2, "\"");
      return true;
    case QEL_JSON_ARRAY:
    case QEL_JSON_OBJECT:
      if (!qel_json_dump(value, scratch)) return false;
      qel_buffer_append(scratch, 1, "");
      return true;
    default: return false;
  }
  // The +1 copies num's terminator into scratch.
  qel_buffer_append(scratch, (uint32_t) strlen(num) + 1, num);
  return true;
}

void add_json_object_fields(qel_buffer* scratch, const json_t* object, qel_dict::list* pairs,
                            qel_dict::dict* fields) {
  // With pairs set, each member becomes "name=text" with strings quoted. Otherwise it goes into
  // fields, with strings unquoted and passed through qel_container_text_line, so that
  // qel_dict_add_field gives it a type. Members with empty names, and values that render as empty
  // text, are skipped. An empty string is dropped only in fields mode, since quoting turns it into
  // two quote characters.
  qel_json_members walk = qel_json_members_of(object);
  qel_json_value v;
  const char* name = nullptr;
  while (qel_json_next_member(&walk, &v, &name) != QEL_JSON_NONE) {
    if (!*name) continue;
    json_t* value = json_object_get(object, name);
    if (!render_json(scratch, value, pairs != nullptr)) continue;
    const char* text = (const char*) scratch->data;
    if (!*text) continue;
    if (pairs) pairs->add_elem()->set_str(std::string(name) + "=" + text);
    else qel_dict_add_field(name, fields, qel_container_text_line(text).c_str());  // label values
  }
}

// Writes "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" in UTC and returns 0. It returns 34 when gmtime_r fails
// and 12 when the text does not fit, and out is left empty on any failure. For example, 1500000000
// ns gives "1970-01-01T00:00:01.500000000Z".
int qel_time_rfc3339(char* out, int64_t ns) {
  out[0] = '\0';
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // C division truncates toward zero, so negative times are moved down one second. For example, -1
  // ns becomes secs -1, rem 999999999, which gives "1969-12-31T23:59:59.999999999Z".
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  time_t t = (time_t) secs;
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return 34;
  char date[QEL_CRI_TIME_SIZE];
  if (strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm) == 0) return 12;
  if (qel_snprintf(out, QEL_CRI_TIME_SIZE, "%s.%09" PRId64 "Z", date, rem) >= QEL_CRI_TIME_SIZE) {
    out[0] = '\0';
    return 12;
  }
  return 0;
}
