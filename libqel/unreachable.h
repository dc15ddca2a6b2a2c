// Metadata endpoints that did not accept a connection in this process.
// Detection probes dial each such endpoint once: a host that silently drops
// link-local traffic costs one connect time-out, not one per probe, and
// later detections in the same process do not wait at all.
#pragma once
#include <cstdint>

#include "libqel/socket.h"

// True when host:port failed to accept a connection earlier in this process;
// logs that the probe is skipped.
bool qel_unreachable_known(const char* host, uint16_t port);
// After a failed request on s to host:port: records the endpoint when the
// request never got a connection (refused or connect time-out).
void qel_unreachable_note(qel_socket* s, const char* host, uint16_t port);
// Starts dialling host:port on a thread of its own (connect only, no
// request), so that its connect time-out runs beside the probes before it;
// a failure is recorded as above. Nothing when one is already known or
// running.
void qel_unreachable_predial(const char* host, uint16_t port, uint32_t connect_ms);
// Waits for the pre-dial of host:port, if one runs.
void qel_unreachable_await(const char* host, uint16_t port);
// Forgets everything (tests).
void qel_unreachable_reset();
