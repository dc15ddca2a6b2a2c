// The container inventory of the host metadata ("container_metadata"): the
// driver that asks a CRI runtime first and falls back to the Docker command
// line, and the pieces every container source shares: well-known labels,
// port-mapping documents, the orchestrator type and text cutting.
#pragma once
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace qel_dict {
class dict;
}
struct qel_host_addr_lists;

// Orchestrator kinds: a bit set per container (1 Kubernetes, 2 ECS).
enum {
  QEL_ORCH_DOCKER = 0,
  QEL_ORCH_KUBERNETES = 1,
  QEL_ORCH_ECS = 2,
  QEL_ORCH_EKS = 3,
};

// The state a container's labels are added with; start each container with
// qel_container_labels_begin.
struct qel_container_labels {
  std::set<std::string> seen;  // label keys already written
  uint32_t kind;               // orchestrator bits
  qel_dict::dict* labels;      // the container's "labels", made on first need
  bool port_mapping;           // a port-mapping annotation may still be converted
};
void qel_container_labels_begin(qel_container_labels* state, uint32_t kind);

// The inventory driver: CRI (at most two attempts) when its runtime reports
// running containers, else Docker; writes "container_metadata" into
// metadata when containers were found. The container addresses go into
// lists (the eight host lists).
void qel_container_get_local_metadata(qel_dict::dict* metadata, const qel_host_addr_lists* lists);

// Installs the container inventory and the ECS task collection as sources
// of the host metadata (start-up).
void qel_container_install_sources();

// One label of a container: a well-known label becomes its metadata key
// (and sets its orchestrator bit), any other goes into "labels"; a
// Kubernetes port annotation is converted into "port_mapping" once. The
// value is taken as its first line (an annotation is converted whole).
void add_container_label(const char* key, const char* value, qel_dict::dict* container,
                         qel_container_labels* state);

// Appends "port_mapping" made from a JSON array of port objects with the
// given member names; true when a list was appended.
bool qel_container_add_port_mappings(const json_t* doc, const char* container_port,
                                     const char* external_ip, const char* external_port,
                                     qel_dict::dict* d);
// Appends "orchestrator_type" for kinds 0-3; other kinds write nothing.
void qel_container_set_orchestrator_type(uint32_t kind, qel_dict::dict* d);

// Cuts text (or, with NULL, the rest after the previous piece) at the next
// sep and returns the piece before it, which may be empty; NULL once the
// remaining text is empty. *pos keeps the place between calls.
char* qel_container_next_token(char* text, char** pos, char sep);
// Turns a Go-quoted text (as printf "%q" in a Docker template writes it)
// back into its bytes, in place; false when text is not one quoted text. A
// NUL byte in the text ends it.
bool qel_container_unquote(char* text);
// Skips leading CR and LF and sets *len to the run up to the next CR or LF
// (within the first *len bytes); false when that run is empty.
bool qel_container_first_line(const char** text, size_t* len);
// The first line of a NUL-terminated text ("" when there is none).
std::string qel_container_text_line(const char* text);
// A string member of a JSON object (outside text) as its first line; false
// when the member is missing, not a string or its first line is empty.
bool qel_container_member_line(const json_t* object, const char* name, std::string* out);
