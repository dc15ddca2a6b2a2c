// Shared by the CRI sources (cri.cpp, cri_container.cpp, cri_list.cpp); not
// part of the library's surface.
#pragma once
#include <string>

#include "libqel/buffer.h"
#include "libqel/cri.h"

struct qel_socket;
namespace google::protobuf { class MessageLite; }

// A session for CRI calls from a runtime description: HTTP/2 with prior
// knowledge, stored response headers, no Accept, no content encodings.
qel_socket* cri_open_session(const qel_http_conn* conn);
// A method path from its format and the API version (QEL_GRPC_PATH_MAX + 1
// bytes).
void cri_method_path(char* out, const char* format, const char* api);

// Answers a listing's calls from memory instead of the runtime: points
// body at the reply body (length-prefixed messages) for the method path,
// valid until the next answer; false fails the call. The fuzz target's seam.
typedef bool (*cri_answer_fn)(void* ctx, const char* path, const uint8_t** body, size_t* size);

// What one listing shares across its containers.
struct cri_listing {
  qel_socket* session;  // the calls go here unless answer is set
  cri_answer_fn answer;
  void* answer_ctx;
  const char* api;
  qel_dict::dict* metadata;
  qel_dict::dict* container_metadata;  // made with the first container or image
  qel_dict::list* containers;          // made with the first container
  qel_buffer scratch;
  const qel_host_addr_lists* host_lists;
};

// One call of the listing: on its session, or answered by its answer
// function; the reply parsed as a gRPC call parses it. False: response is
// cleared.
bool cri_call(cri_listing* l, const char* path, const google::protobuf::MessageLite& request,
              google::protobuf::MessageLite* response);

// The listing on l (session or answer function, api, metadata and host
// lists set): the list call, every container, every image, the linking.
// The count of containers written, -1 when the list call failed.
int cri_list_running(cri_listing* l, const char* name, const char* version);

// "container_metadata" of the listing, appended on first need.
qel_dict::dict* cri_container_metadata(cri_listing* listing);

// Inspects one listed container (and its pod) into a new dictionary of
// "containers"; false when it was left out (nothing written then).
bool get_cri_container_details(cri_listing* listing, const std::string& id,
                               const std::string& pod_id, const std::string& image_ref);
