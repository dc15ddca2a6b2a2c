// What the agent says first on a connection (the check-in) and how it routes
// what the controller sends: requests, each answered with exactly one
// response packet, and messages. The library answers its own names and
// hands every other one to the program's callbacks (context.h).
#pragma once
#include <cstdint>

struct qel_socket;
namespace qel_proto {
class request;
class message;
}
namespace qel_control_proto {
class config_input;
class register_input;
}

// Builds a message packet with the check-in payload ("qel_hello",
// "qel_ready", "qel_coredump").
bool make_complex_message(const char* name);
// The check-in: builds "qel_hello", "qel_ready" or "qel_unregistered" with
// its sections and sends it; false when building or sending failed.
bool qel_dispatch_checkin(qel_socket* conn);
// The next "qel_ready" carries host metadata (set after a failed connection
// and after a new transport configuration).
void qel_dispatch_set_connection_failed();

// 0: a response packet is ready and must be sent; other values end the
// controller loop (result 100).
int handle_request(const qel_proto::request& request, const uint8_t* payload);
// 0 go idle, 1 send the message packet built, 3 shut down; other values end
// the controller loop (result 100).
int handle_message(const qel_proto::message& message, const uint8_t* payload);

// The idle time in seconds that the last "qel_idle" asked for; the
// controller loop sets its starting value.
uint32_t qel_dispatch_idle_wait();
void qel_dispatch_set_idle_wait(uint32_t seconds);

// The library's own request handlers (handlers.cpp); each builds one answer
// packet and returns 0.
int handle_config_request(const qel_control_proto::config_input& input);
int handle_register_request(const qel_control_proto::register_input& input);
int handle_get_host_metadata_request();
// Reads the input parsed into the transport module's input object.
int handle_transport_config_request();

// Sends a crash dump file as "qel_coredump" with its bytes in sections of at
// most 4096 bytes; false leaves the file for the next attempt.
bool qel_send_coredump(qel_socket* conn, const char* path);
