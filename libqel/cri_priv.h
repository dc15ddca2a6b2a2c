// Shared by the CRI sources (cri.cpp, cri_container.cpp, cri_list.cpp); not
// part of the library's surface.
#pragma once
#include <string>

#include "libqel/buffer.h"
#include "libqel/cri.h"

struct qel_socket;

// A session for CRI calls from a runtime description: HTTP/2 with prior
// knowledge, stored response headers, no Accept, no content encodings.
qel_socket* cri_open_session(const qel_http_conn* conn);
// A method path from its format and the API version (QEL_GRPC_PATH_MAX + 1
// bytes).
void cri_method_path(char* out, const char* format, const char* api);

// What one listing shares across its containers.
struct cri_listing {
  qel_socket* session;
  const char* api;
  qel_dict::dict* metadata;
  qel_dict::dict* container_metadata;  // made with the first container or image
  qel_dict::list* containers;          // made with the first container
  qel_buffer scratch;
  const qel_host_addr_lists* host_lists;
};

// "container_metadata" of the listing, appended on first need.
qel_dict::dict* cri_container_metadata(cri_listing* listing);

// Inspects one listed container (and its pod) into a new dictionary of
// "containers"; false when it was left out (nothing written then).
bool get_cri_container_details(cri_listing* listing, const std::string& id,
                               const std::string& pod_id, const std::string& image_ref);
