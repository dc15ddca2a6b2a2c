// Metadata endpoints that did not accept a connection during one host-type
// detection. The detection's probes dial each such endpoint once: a host
// that silently drops link-local traffic costs one connect time-out, not one
// per probe. The record serves that one detection and is forgotten at its
// end, so that a service that comes up later is found by the next detection.
#pragma once
#include <cstdint>

#include "libqel/socket.h"

// Opens the record for one detection; until then nothing is recorded and
// nothing pre-dialled.
void qel_unreachable_begin();
// True when host:port failed to accept a connection in this detection;
// logs that the probe is skipped.
bool qel_unreachable_known(const char* host, uint16_t port);
// After a failed request on s to host:port: records the endpoint when the
// request never got a connection (refused or connect time-out).
void qel_unreachable_note(qel_socket* s, const char* host, uint16_t port);
// Starts dialling host:port on a thread of its own (connect only, no
// request), so that its connect time-out runs beside the probes before it.
// The thread takes no lock: callers may hold the process lock while they
// wait for it. Nothing when a pre-dial runs already or the endpoint is known.
void qel_unreachable_predial(const char* host, uint16_t port, uint32_t connect_ms);
// Waits for the pre-dial of host:port, if one runs, and records its failure.
void qel_unreachable_await(const char* host, uint16_t port);
// Closes the detection's record: a pre-dial still running is stopped and
// joined without waiting out its time-out, and every endpoint is forgotten.
void qel_unreachable_end();
