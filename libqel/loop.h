// The controller loop: the state machine that provisions and connects,
// checks in, has the controller's packets dispatched and answered, idles
// when told to, retries failed connections with fail-over between the
// primary and the backup controller, sends crash dumps and shuts the process
// down when asked.
#pragma once
#include <cstdint>
#include <ctime>

struct qel_socket;

enum qel_state {
  QEL_FAILED = -1,
  QEL_DISCONNECTED = 0,
  QEL_CONNECTED = 1,
  QEL_RECEIVE_PACKET = 2,
  QEL_PROCESS_PACKET = 3,
  QEL_SEND_RESPONSE = 4,
  QEL_SEND_MESSAGE = 5,
  QEL_IDLE = 6,
  QEL_SEND_FIRST_MESSAGE = 7,
  QEL_SELF_UPDATE = 8,
  QEL_SHUTDOWN = 9,
  QEL_SEND_COREDUMP = 10,
};

enum { QEL_LOOP_HANDLER_FAILED = 100 };

// 0 when the supervisor reached the idle state (qel_main_wait_seconds then
// says how long to wait before the next call), or 100 when a handler or the
// idle callback returned a value outside its contract. Does not return when
// the process shuts down.
int qel_main_start_loop();
void qel_main_reset_controller_socket(bool clear_cookies);
// Installs the loop's member of the settings hooks: unregistering closes the
// controller session (after the answer being sent, when inside a handler).
void qel_main_install_hooks();
// The idle time of the last "qel_idle", the retry delay or the provisioning
// retry hint, in seconds.
int64_t qel_main_wait_seconds();
void qel_main_set_wait_seconds(int64_t seconds);
// The open controller connection, or NULL.
qel_socket* qel_main_controller_socket();

int handle_idle(bool keep_on_1, bool flag_at_start);
// Does not return unless a graceful shutdown is refused.
void handle_shutdown(bool forced);

// What the loop calls outside itself. The defaults are the library's own
// functions; tests replace them to drive the state machine without a
// controller, a clock or real sleeps.
struct qel_loop_ops {
  bool (*is_provisioned)();
  // Reloads the stored API key and provisions; on failure fills the wait
  // hint and whether the error was "request_error".
  bool (*provision)(int64_t* retry_wait_hint, bool* request_error);
  bool (*switch_controller)(bool to_backup);
  qel_socket* (*connect)();
  void (*close)(qel_socket* s, bool clear_cookies);
  bool (*connect_id_changed)();
  // Makes the next "qel_ready" carry host metadata.
  void (*note_connection_failed)();
  // The check-in: true when it was built and sent.
  bool (*send_first_message)(qel_socket* s);
  // Reads the next packet: 1 a request, 2 a message, 3 neither (a packet
  // that holds no request or message), 0 no packet.
  int (*receive_packet)(qel_socket* s);
  int (*handle_request)();  // the received request
  int (*handle_message)();  // the received message
  bool (*make_bad_packet_response)();
  bool (*make_self_update_response)();
  bool (*send_packet)(qel_socket* s);
  // The received request's name, or NULL when the packet held none.
  const char* (*received_request_name)();
  void (*release_large_receive_buffer)();
  // Finds a crash dump (path into buf), sends it on the connection and
  // deletes it.
  bool (*coredump_find)(char* buf, uint32_t size);
  bool (*coredump_send)(qel_socket* s, const char* path);
  bool (*coredump_delete)(const char* path);
  bool (*sleep_ms)(uint32_t ms);  // false when the shutdown event ended it
  time_t (*now)();
  int (*random)();
  // Ends the process; must not return (a pointer cannot carry [[noreturn]]).
  void (*exit_process)(int code);
};
// NULL restores the defaults. The table must outlive its use.
void qel_loop_set_ops(const qel_loop_ops* ops);
const qel_loop_ops* qel_loop_default_ops();

// The retry state, for tests and the supervisor's own diagnostics.
struct qel_loop_retry {
  uint32_t failures;
  uint32_t interval;
  bool on_backup;
};
qel_loop_retry qel_loop_retry_state();
void qel_loop_reset_for_test();
