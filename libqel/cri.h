// The CRI side of the container inventory: finding a container runtime on
// its Unix socket (and remembering it), listing its running containers with
// their pods and images into "container_metadata", and the JSON and time
// helpers both halves use.
//
// The runtime sockets are "/run/containerd/containerd.sock" and
// "/run/crio/crio.sock". A machine of the platform stand-in that has its own
// system root (QX_SYSTEM_ROOT set) keeps them under that root instead, so a
// test's machine never reaches the host's runtimes.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "libqel/buffer.h"

namespace qel_dict {
class dict;
class list;
}
struct qel_http_conn;
struct qel_host_addr_lists;

enum { QEL_CRI_TEXT = 256, QEL_CRI_TIME_SIZE = 32 };

// Fills the outputs that are not NULL from the endpoint cache; probes the
// sockets when the cache is empty. True when an endpoint is known. name and
// version take QEL_CRI_TEXT bytes; conn gets the runtime's connection
// description (its socket path stays valid until the next probe or reset);
// api the API version ("v1" or "v1alpha2", NULL when none).
bool qel_container_has_cri_api(char* name, char* version, qel_http_conn* conn, const char** api);
// Empties the endpoint cache.
void qel_container_reset_cri_api();

// Lists the runtime's running containers and their images into
// "container_metadata" of metadata; the pod addresses also go into
// host_lists (the four address lists). The count of containers written
// (0 writes nothing at all); -1 when the session or the list call failed
// (nothing written).
int get_cri_containers_metadata(const char* name, const char* version, const qel_http_conn* conn,
                                const char* api, qel_dict::dict* metadata,
                                const qel_host_addr_lists* host_lists);

// Appends key with a list of the string members of a JSON array (or the
// values of an object), empty strings only with keep_empty; nothing when
// none was taken.
void add_json_string_list(const json_t* json, const char* key, bool keep_empty,
                          qel_dict::dict* d);
// Each member with a non-empty name and text: with pairs, "name=text"
// appended to pairs (strings as JSON literals); else name and text through
// qel_dict_add_field into fields. Values render as null, true/false, %lld,
// %.17g, the string, or compact JSON; a field takes the first line of its
// text (these are label values). scratch is reused between calls.
void add_json_object_fields(qel_buffer* scratch, const json_t* object, qel_dict::list* pairs,
                            qel_dict::dict* fields);

// Nanoseconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" into
// out (QEL_CRI_TIME_SIZE bytes). 0; 34 when the date is out of range, 12
// when the text does not fit (out is empty then).
int qel_time_rfc3339(char* out, int64_t ns);
