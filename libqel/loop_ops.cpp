// The controller loop's default operations: the library's own session,
// packet, provisioning and identity functions.
#include <cstdlib>
#include <ctime>

#include "libqel/identity.h"
#include "libqel/loop.h"
#include "libqel/provision.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_system.h"
#include "qel_provision.piqi.pb.h"

static bool provision(int64_t* hint, bool* request_error) {
  qel_config_load_api_key();
  qel_provision::error_description err;
  if (qel_config_provision_host(-1, &err)) return true;
  *hint = err.retry_wait_hint();
  *request_error = err.error_code() == "request_error";
  return false;
}

// Placeholders until the packet layer is wired in: every packet operation
// fails, so the loop only retries.
static void nothing() {}
static bool no() { return false; }
static bool no_s(qel_socket*) { return false; }
static int no_i(qel_socket*) { return 0; }
static int zero() { return 0; }
static const char* no_name() { return nullptr; }
static bool no_find(char*, uint32_t) { return false; }
static bool no_path(const char*) { return false; }

static time_t now() { return time(nullptr); }
[[noreturn]] static void end(int code) { exit(code); }

static const qel_loop_ops s_default = {
    qel_config_is_provisioned,
    provision,
    qel_config_switch_controller,
    qel_socket_connect,
    qel_socket_close,
    qel_config_connect_id_changed,
    nothing,   // note_connection_failed
    no_s,      // send_first_message
    no_i,      // receive_packet
    zero,      // handle_request
    zero,      // handle_message
    no,        // make_bad_packet_response
    no,        // make_self_update_response
    no_s,      // send_packet
    no_name,   // received_request_name
    nothing,   // release_large_receive_buffer
    no_find,   // coredump_find
    no_path,   // coredump_send
    no_path,   // coredump_delete
    wnq_system_sleep,
    now,
    rand,
    end,
};

const qel_loop_ops* qel_loop_default_ops() { return &s_default; }
