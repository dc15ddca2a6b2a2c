// Shared between the cloud metadata files.
#pragma once
#include <cstdint>

#include "libqel/buffer.h"
#include "libqel/socket.h"

// A detection probe's session: short time-outs, quiet, HTTP errors fail.
qel_socket* cloud_open_probe_session(const char* host);
// The address and port a metadata session to host (NULL: the metadata
// address) dials.
const char* cloud_endpoint_host(const char* host);
uint16_t cloud_endpoint_port();
// True when the last answer came through an HTTP proxy ("Via" header).
bool cloud_proxy_seen(qel_socket* s);
// GET of path with the profile's header line when it is not empty.
int cloud_get(qel_socket* s, const char* path, const qel_buffer* header, uint32_t timeout_ms);
// The whole answer body appended at out's length, NUL-terminated.
bool cloud_read_body(qel_socket* s, qel_buffer* out);
// Installs the instance metadata collection in the host metadata sources.
void cloud_install_sources();
