// What every container source of the inventory shares: the well-known
// container labels and their metadata keys, port-mapping documents, the
// orchestrator type, and cutting texts into tokens and first lines.
#include <cctype>
#include <cstring>
#include <string>

#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/json.h"
#include "libqel/log.h"

namespace {

// Maps one container label to the metadata key it is written under; bit is OR-ed into the
// container's orchestrator kind when the label is accepted, and 0 means the label only adds its
// key.
struct well_known_label {
  const char* label;
  const char* key;
  uint32_t bit;
};

// Only the Kubernetes container name and the ECS container name carry a bit. A container with both
// gets kind 1|2 = 3, which qel_container_set_orchestrator_type names "eks".
const well_known_label kLabels[] = {
    {"io.kubernetes.container.name", "kubernetes_container_name", QEL_ORCH_KUBERNETES},
    {"io.kubernetes.pod.name", "kubernetes_pod_name", 0},
    {"io.kubernetes.pod.namespace", "kubernetes_pod_namespace", 0},
    {"io.kubernetes.pod.uid", "kubernetes_pod_uid", 0},
    {"com.amazonaws.ecs.cluster", "ecs_cluster_name", 0},
    {"com.amazonaws.ecs.container-name", "ecs_container_name", QEL_ORCH_ECS},
    {"com.amazonaws.ecs.task-arn", "ecs_task_id", 0},
    {"com.amazonaws.ecs.task-definition-family", "ecs_task_def_name", 0},
    {"com.amazonaws.ecs.task-definition-version", "ecs_task_def_version", 0},
};

// Exact, case-sensitive match over the table; nullptr sends the label to the generic "labels"
// path.
const well_known_label* find_well_known(const char* label) {
  for (const auto& w : kLabels)
    if (strcmp(w.label, label) == 0) return &w;
  return nullptr;
}

void log_dup(const char* key) {
  qel_log_write("add_container_label", QEL_LOG_DEBUG, "QEL02246", 0, false,
                "   DUP  '%s': IGNORED", key);
}

// The bare key and its "annotation."-prefixed form are both treated as the port annotation.
bool is_port_annotation(const char* key) {
  return strcmp(key, "io.kubernetes.container.ports") == 0 ||
         strcmp(key, "annotation.io.kubernetes.container.ports") == 0;
}

// "protocol" of a port object: missing means tcp, 0-2 name one, a string is
// taken in lower case; anything else writes nothing.
void add_protocol(const json_t* port, qel_dict::dict* d) {
  // Indexed by the integer protocol code, which the INTEGER case limits to 0-2.
  static const char* const names[] = {"tcp", "udp", "sctp"};
  qel_json_value v;
  switch (qel_json_get_member(&v, port, "protocol")) {
    case QEL_JSON_NONE:
      qel_dict_add_string(d, "protocol", "tcp");
      break;
    case QEL_JSON_INTEGER:
      if (v.integer >= 0 && v.integer <= 2) qel_dict_add_string(d, "protocol", names[v.integer]);
      break;
    case QEL_JSON_STRING: {
      // strnlen bounds the copy by the reported length, so an embedded NUL ends the protocol text
      // there.
      std::string lower(v.string.text, strnlen(v.string.text, v.string.length));
      for (char& c : lower) c = (char) tolower((unsigned char) c);
      qel_dict_add_string(d, "protocol", lower.c_str());
      break;
    }
    default:
      break;
  }
}

// Values outside int32 are skipped instead of being truncated by the (int32_t) casts below.
bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

// Must run before each container's first label: seen still holds the previous container's keys,
// labels points into the previous container, and port_mapping must be re-armed.
void qel_container_labels_begin(qel_container_labels* state, uint32_t kind) {
  state->seen.clear();
  state->kind = kind;
  state->labels = nullptr;
  state->port_mapping = true;
}

void add_container_label(const char* key, const char* label_value, qel_dict::dict* container,
                         qel_container_labels* state) {
  // Label values come from image and container authors: first lines only
  // (a copy only for a value that holds a line break).
  const bool one_line = !strpbrk(label_value, "\r\n");
  // The copy is made only for a multi-line value; value then points into line, which lives until
  // this call returns.
  const std::string line = one_line ? std::string() : qel_container_text_line(label_value);
  const char* value = one_line ? label_value : line.c_str();
  if (const well_known_label* w = find_well_known(key)) {
    // An empty first line or a key already in seen is logged as a duplicate and writes nothing.
    // The orchestrator bit is set only with the first accepted value.
    if (*value && state->seen.insert(key).second) {
      qel_dict_add_field(w->key, container, value);
      state->kind |= w->bit;
    } else {
      log_dup(w->key);
    }
    return;
  }
  if (!*key) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL02246", 0, false, "   NONAME   : IGNORED");
    return;
  }
  // Created lazily, so a container whose labels are all well-known gets no "labels" dict; later
  // calls reuse it through state.
  if (!state->labels) state->labels = qel_dict_add_dict(container, "labels");
  if (*value && state->seen.insert(key).second) qel_dict_add_field(key, state->labels, value);
  else log_dup(key);
  // Parses the whole raw label_value, since a JSON document may span lines. This runs even when
  // the label was logged as a duplicate. After the first successful conversion, port_mapping
  // blocks any later annotation.
  if (state->port_mapping && is_port_annotation(key)) {
    json_t* doc = qel_json_load(label_value, false);  // a document, read whole
    if (qel_container_add_port_mappings(doc, "containerPort", "hostIP", "hostPort", container))
      state->port_mapping = false;
    qel_json_release(&doc);
  }
}

bool qel_container_add_port_mappings(const json_t* doc, const char* container_port,
                                     const char* external_ip, const char* external_port,
                                     qel_dict::dict* d) {
  qel_json_value v;
  if (qel_json_get_value(&v, doc) != QEL_JSON_ARRAY) return false;
  // Built in place (on the dictionary's own allocator), taken back when
  // no element made a mapping.
  qel_dict::list& ports = *qel_dict_add_list(d, "port_mapping");
  size_t n = qel_json_size(doc);
  for (size_t i = 0; i < n; i++) {
    qel_json_value port;
    // Non-object elements are skipped, as are objects without an int32 container port, the one
    // required member.
    if (qel_json_get_element(&port, doc, i, nullptr) != QEL_JSON_OBJECT) continue;
    const json_t* p = port.container;
    if (qel_json_get_member(&v, p, container_port) != QEL_JSON_INTEGER || !fits_int32(v.integer))
      continue;
    qel_dict::dict* m = ports.add_elem()->mutable_dict();
    qel_dict_add_int(m, "container_port", (int32_t) v.integer);
    add_protocol(p, m);
    // The external IP is copied by its full length, not cut to a first line.
    if (qel_json_get_member(&v, p, external_ip) == QEL_JSON_STRING)
      qel_dict_add_string_len(m, "external_ip", v.string.text, v.string.length);
    if (qel_json_get_member(&v, p, external_port) == QEL_JSON_INTEGER && fits_int32(v.integer))
      qel_dict_add_int(m, "external_port", (int32_t) v.integer);
  }
  // The list was appended last, so RemoveLast drops exactly it. Example: [{"hostPort":80}] makes
  // no element, so there is no "port_mapping" and false lets a later annotation try again.
  if (ports.elem_size() == 0) {
    d->mutable_elem()->RemoveLast();
    return false;
  }
  // Sorted and de-duplicated, so identical port objects appear once.
  qel_dict_list_normalize(&ports, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0, 0);
  return true;
}

void qel_container_set_orchestrator_type(uint32_t kind, qel_dict::dict* d) {
  static const char* const names[] = {"docker", "kubernetes", "ecs", "eks"};
  // kind is the bit set: 0 docker, 1 kubernetes, 2 ecs, 3 (both bits) eks.
  if (kind < 4) qel_dict_add_field("orchestrator_type", d, names[kind]);
}

// Writes NUL over each separator. Example: "a,,b" with ',' yields "a", "", "b", then NULL; "a,"
// yields only "a", because what remains after it is empty.
char* qel_container_next_token(char* text, char** pos, char sep) {
  char* p = text ? text : *pos;
  // Once the text is used up, *pos points at the terminating NUL, so every further call returns
  // NULL.
  if (!p || !*p) return nullptr;
  char* end = strchr(p, sep);
  if (end) {
    *end = '\0';
    *pos = end + 1;
  } else {
    *pos = p + strlen(p);
  }
  return p;
}

bool qel_container_first_line(const char** text, size_t* len) {
  const char* p = *text;
  size_t n = *len;
  // Only the first *len bytes are looked at. Example: "\r\nabc\ndef" with len 9 moves text to
  // "abc" and sets len 3.
  while (n && (*p == '\r' || *p == '\n')) {
    p++;
    n--;
  }
  size_t run = 0;
  while (run < n && p[run] != '\r' && p[run] != '\n') run++;
  *text = p;
  *len = run;
  return run > 0;
}

std::string qel_container_text_line(const char* text) {
  size_t len = strlen(text);
  // Text that is empty or only line breaks gives "".
  if (!qel_container_first_line(&text, &len)) return std::string();
  return std::string(text, len);
}

bool qel_container_member_line(const json_t* object, const char* name, std::string* out) {
  qel_json_value v;
  if (qel_json_get_member(&v, object, name) != QEL_JSON_STRING) return false;
  const char* text = v.string.text;
  size_t len = v.string.length;
  // Works on the member's reported length, so the text need not end at a NUL.
  if (!qel_container_first_line(&text, &len)) return false;
  out->assign(text, len);
  return true;
}
