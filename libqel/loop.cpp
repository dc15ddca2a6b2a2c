// The controller loop. One pass per state: poll the shutdown event, log the
// state, run it. The connection, the wait value and the retry state outlive
// a call, so the supervisor's next pass after an idle period reuses them.
#include "libqel/loop.h"

#include <cstring>

#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/lock.h"
#include "libqel/main.h"
#include "libqel/windows/wnq_system.h"

// Most of the loop's log lines carry this name, whichever state wrote them.
static const char* const FN = "qel_main_start_loop";

static qel_socket* s_socket = nullptr;
// The wait in seconds: 300 until handle_idle's caller, count_failure or a failed provisioning
// overwrites it; qel_main_wait_seconds reports it to the supervisor.
static int64_t s_wait = 300;
// Consecutive failures; receiving any packet resets it to 0 and the interval to 5.
static uint32_t s_failures = 0;
// 5 selects the fast retry pattern and 60 the slow one; count_failure uses the value both as the
// mode and as the base of the random wait.
static uint32_t s_interval = 5;
static bool s_on_backup = false;
static const qel_loop_ops* s_ops = nullptr;

// A null table means the defaults, so qel_loop_set_ops(nullptr) restores them.
static const qel_loop_ops* ops() { return s_ops ? s_ops : qel_loop_default_ops(); }
void qel_loop_set_ops(const qel_loop_ops* o) { s_ops = o; }

int64_t qel_main_wait_seconds() { return s_wait; }
void qel_main_set_wait_seconds(int64_t seconds) { s_wait = seconds; }
qel_socket* qel_main_controller_socket() { return s_socket; }
qel_loop_retry qel_loop_retry_state() { return {s_failures, s_interval, s_on_backup}; }

// Only the retry, wait and connection state go back to their start values; the ops table and the
// deferred-reset flags stay as they are, and the socket is forgotten, not closed.
void qel_loop_reset_for_test() {
  s_socket = nullptr;
  s_wait = 300;
  s_failures = 0;
  s_interval = 5;
  s_on_backup = false;
}

// False when no configuration is loaded.
static bool is_master() { return qel_cfg && qel_cfg->is_master; }

// An empty table stands in when none is registered, so callers only test the single callback they
// need.
static const qel_main_callbacks* callbacks() {
  static const qel_main_callbacks none = {};
  const qel_main_callbacks* c = qel_main_get_callbacks();
  return c ? c : &none;
}

void qel_main_reset_controller_socket(bool clear_cookies) {
  if (!s_socket) return;
  qel_log_write("qel_main_reset_controller_socket", QEL_LOG_TRACE, "QEL00076", 0, false,
                "Resetting persistent controller connection");
  // clear_cookies goes to close unchanged; the pointer is then cleared, so a second reset does
  // nothing.
  ops()->close(s_socket, clear_cookies);
  s_socket = nullptr;
}

// Unregistering closes the controller session. It may happen inside a
// request or message handler, while the loop still has to send the answer
// on that session: the reset then waits until the answer is out.
static bool s_in_packet = false;
static bool s_reset_deferred = false;

static void reset_after_unregister() {
  if (s_in_packet)
    s_reset_deferred = true;
  else
    qel_main_reset_controller_socket(false);
}

// The current hooks are copied and only the reset member is replaced, so the other hooks stay
// installed.
void qel_main_install_hooks() {
  qel_config_hooks hooks = *qel_config_get_hooks();
  hooks.reset_controller_socket = reset_after_unregister;
  qel_config_set_hooks(&hooks);
}

// Applies a deferred reset; the loop then reconnects and checks in again.
static int apply_deferred_reset(int next) {
  // Example: a message handler unregisters, so next is QEL_SEND_MESSAGE; the socket is closed and
  // the loop goes to QEL_DISCONNECTED instead of sending on it.
  if (!s_reset_deferred) return next;
  s_reset_deferred = false;
  qel_main_reset_controller_socket(false);
  // Receiving or sending on the closed session would fail, so those two become QEL_DISCONNECTED;
  // idle, shutdown and -2 pass unchanged.
  return next == QEL_RECEIVE_PACKET || next == QEL_SEND_MESSAGE ? QEL_DISCONNECTED : next;
}

// Polls the shutdown event without waiting; true when a shutdown is requested.
static bool poll_shutdown() {
  // A zero-length wait lets the shutdown event set qel_shutdown_requested without blocking the
  // loop.
  ops()->sleep_ms(0);
  return qel_shutdown_requested != 0;
}

void handle_shutdown(bool forced) {
  const char* kind = forced ? "Forced" : "Graceful";
  qel_log_write("handle_shutdown", QEL_LOG_TRACE, "QEL00094", 0, false, "%s shutdown requested",
                kind);
  qel_shutdown_cb cb = callbacks()->shutdown_cb;
  bool yes = cb ? cb() : true;
  // A refused graceful shutdown returns to the loop; a forced one goes on to exit, logged as a
  // warning.
  if (!yes && !forced) return;
  if (yes)
    qel_log_write("handle_shutdown", QEL_LOG_INFO, "QEL00095", 0, false, "%s shutdown", "Graceful");
  else
    qel_log_write("handle_shutdown", QEL_LOG_WARNING, "QEL00095", 0, false, "%s shutdown", "Forced");
  ops()->exit_process(0);
}

int handle_idle(bool keep_on_1, bool flag_at_start) {
  int64_t remaining = s_wait;
  // A zero or negative wait returns 0 without calling the idle callback.
  if (remaining <= 0) return 0;
  qel_idle_cb cb = callbacks()->idle_cb;
  int result = 0;
  while (remaining > 0) {
    time_t start = ops()->now();
    // The callback is asked again on each pass until the wait is used up.
    result = cb ? cb(1) : 0;
    int64_t spent = ops()->now() - start;
    if (spent < 0) spent = 0;
    qel_log_write("handle_idle", QEL_LOG_DEBUG, "QEL00093", 0, false,
                  "Spent in idle_handler: %d s, status: %d", (int)spent, result);
    // A result of 1 keeps idling only when keep_on_1 is set; any other nonzero result ends it at
    // once.
    if (result != 0 && !(result == 1 && keep_on_1)) break;
    // Idling ends as soon as the shutdown request differs from the caller's reading at the start.
    if (poll_shutdown() != flag_at_start) break;
    // Each pass counts at least one second, so the loop always ends. Example: a wait of 3 with a
    // callback that returns 0 at once gives three calls, three one-second sleeps and remaining 3,
    // 2, 1, 0.
    if (spent < 1) {
      ops()->sleep_ms(1000);
      spent = ops()->now() - start;
      if (spent < 1) spent = 1;  // the sleep itself took a second
    }
    remaining -= spent;
  }
  return result;
}

// The result of handle_idle as the next state; -2 ends the loop with 100.
static int after_idle(int result, bool provisioned) {
  // 2 and any other value are outside the callback's contract and end the loop with 100.
  switch (result) {
    case 0: return QEL_DISCONNECTED;
    case 1: return provisioned ? QEL_SEND_MESSAGE : QEL_DISCONNECTED;
    case 3: return QEL_SHUTDOWN;
    default: return -2;
  }
}

static int state_disconnected() {
  // A kept connection skips provisioning and connecting; a pending self-update is answered before
  // the check-in.
  if (s_socket)
    return qel_cfg && qel_cfg->self_update_pending ? QEL_SELF_UPDATE : QEL_SEND_FIRST_MESSAGE;
  // Provisioning holds both locks; the host type it needs may have to be
  // detected, which talks to the metadata services: that happens first,
  // without the locks.
  if (is_master() && !ops()->is_provisioned()) qel_config_get_host_type();
  qel_lock_process_and_global();
  if (!ops()->is_provisioned()) {
    if (!is_master()) {
      qel_log_write(FN, QEL_LOG_ERROR, "QEL00070", 0, false, "No SSL credentials to connect yet");
      qel_unlock_process_and_global();
      return QEL_FAILED;
    }
    int64_t hint = 0;
    bool request_error = false;
    if (!ops()->provision(&hint, &request_error)) {
      // The controller's hint becomes the wait; a master then reaches state_idle, returns to the
      // supervisor and waits this long.
      s_wait = hint;
      qel_log_write(FN, QEL_LOG_INFO, "QEL00060", 0, false, "Will make another attempt in %d seconds",
                    (int)s_wait);
      if (request_error) {
        // A request error switches to the other controller before the next attempt.
        s_on_backup = !s_on_backup;
        ops()->switch_controller(s_on_backup);
      }
      qel_log_write(FN, QEL_LOG_ERROR, "QEL00070", 0, false, "No SSL credentials to connect yet");
      qel_unlock_process_and_global();
      return QEL_IDLE;
    }
  }
  // The connect runs under both locks, and every path below releases them.
  s_socket = ops()->connect();
  if (!s_socket)
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00051", 0, false, "[COMM] qel_socket_connect() failed");
  qel_unlock_process_and_global();
  if (!s_socket) return QEL_FAILED;
  return qel_cfg && qel_cfg->self_update_pending ? QEL_SELF_UPDATE : QEL_SEND_FIRST_MESSAGE;
}

// Counts the failure, switches controllers as the retry pattern says and
// sets the wait for the next attempt.
static void count_failure() {
  s_failures++;
  ops()->note_connection_failed();
  bool switched = false;
  // In the fast pattern every third failure switches controllers. With working switches, failure 3
  // stays fast and failure 6 turns slow; a switch that fails turns it slow at once.
  if (s_interval == 5) {
    if (s_failures % 3 == 0) {
      s_on_backup = !s_on_backup;
      switched = ops()->switch_controller(s_on_backup);
      if (switched && s_failures == 3) {
        qel_log_write(FN, QEL_LOG_WARNING, "QEL00015", 0, false,
                      "Reached maximum FAST retries, switching to backup controller");
      } else {
        qel_log_write(FN, QEL_LOG_WARNING, "QEL00016", 0, false,
                      "Reached maximum FAST retries on failed controller connection, switching to slow");
        s_interval = 60;
      }
    }
  } else {
    // In the slow pattern every failure switches controllers.
    s_on_backup = !s_on_backup;
    switched = ops()->switch_controller(s_on_backup);
  }
  // Cookies are cleared only when the controller really changed.
  qel_main_reset_controller_socket(switched);
  // Interval 5 gives a wait of 3 to 7 seconds (0..4 + 2 + 1); interval 60 gives 31 to 90.
  s_wait = ops()->random() % s_interval + s_interval / 2 + 1;
}

static int state_failed() {
  count_failure();
  // A master leaves the waiting to its supervisor through state_idle.
  if (is_master()) {
    qel_log_write(FN, QEL_LOG_TRACE, "QEL00080", 0, false, "Change state QEL_FAILED->QEL_IDLE for master");
    return QEL_IDLE;
  }
  // Idling with keep_on_1 set means a result of 1 does not cut the retry wait short; 0 and 1 both
  // reconnect.
  switch (handle_idle(true, qel_shutdown_requested != 0)) {
    case 0:
    case 1: return QEL_DISCONNECTED;
    case 3: return QEL_SHUTDOWN;
    default: return -2;
  }
}

static int state_process_packet(int kind) {
  int next;
  // The flag spans the handlers, so an unregister inside them only marks the reset as deferred.
  s_in_packet = true;
  if (kind == 1) {
    next = ops()->handle_request() != 0 ? -2 : QEL_SEND_RESPONSE;
  } else if (kind == 2) {
    switch (ops()->handle_message()) {
      case 0: next = QEL_IDLE; break;
      case 1: next = QEL_SEND_MESSAGE; break;
      case 3: next = QEL_SHUTDOWN; break;
      default: next = -2;
    }
  } else {
    // A packet with neither request nor message is answered with a protocol error rather than
    // dropped.
    ops()->make_bad_packet_response();
    next = QEL_SEND_RESPONSE;
  }
  s_in_packet = false;
  ops()->release_large_receive_buffer();
  // A response must go out first, so the deferred reset is applied by state_send_response after
  // sending.
  return next == QEL_SEND_RESPONSE ? next : apply_deferred_reset(next);
}

static int state_send_response() {
  bool sent = ops()->send_packet(s_socket);
  if (!sent)
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00061", 0, false, "[COMM] failed to send response packet");
  const char* name = ops()->received_request_name();
  qel_response_sent_cb cb = callbacks()->response_sent_cb;
  // No callback for the library's own requests, whose names start with "qel_", or when there is no
  // request name.
  if (cb && name && strncmp(name, "qel_", 4) != 0) cb(name, sent);
  // A deferred reset turns the next receive into a reconnect; on failure count_failure resets the
  // socket anyway.
  return apply_deferred_reset(sent ? QEL_RECEIVE_PACKET : QEL_FAILED);
}

static int state_idle() {
  // A changed connect id closes the session, so the next QEL_DISCONNECTED reconnects.
  if (s_socket && ops()->connect_id_changed()) {
    qel_log_write(FN, QEL_LOG_INFO, "QEL00086", 0, false, "connect id changed, closing socket");
    qel_main_reset_controller_socket(false);
  }
  // -1000 makes qel_main_start_loop return 0.
  if (is_master()) return -1000;  // return 0 to the service loop
  bool provisioned = ops()->is_provisioned();
  // Unprovisioned, a result of 1 keeps idling and then reconnects; provisioned, 1 ends idling and
  // leads to QEL_SEND_MESSAGE.
  return after_idle(handle_idle(!provisioned, qel_shutdown_requested != 0), provisioned);
}

static int state_self_update() {
  bool ok = ops()->make_self_update_response();
  if (!ok)
    qel_log_write("make_simple_response", QEL_LOG_ERROR, "QEL00085", 0, false,
                  "[PROTO] failed to make %s response", "master_update");
  if (!ok || !ops()->send_packet(s_socket)) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00059", 0, false, "[COMM] QEL_SELF_UPDATE");
    return QEL_FAILED;
  }
  // The flag is cleared only after the response was sent; a failure goes through QEL_FAILED, which
  // closes the socket, and the next connect answers the update again.
  if (qel_cfg) qel_cfg->self_update_pending = 0;
  return QEL_SEND_FIRST_MESSAGE;
}

static int state_send_coredump() {
  char path[1024];
  // With compression level 0 no dump is looked for.
  if (!qel_cfg || qel_cfg->compression_level == 0) return QEL_RECEIVE_PACKET;
  if (!ops()->coredump_find(path, sizeof path)) return QEL_RECEIVE_PACKET;
  qel_log_write(FN, QEL_LOG_DEBUG, "QEL00073", 0, false, "Coredump file \"%s\" was found.", path);
  if (!ops()->coredump_send(s_socket, path)) {
    qel_log_write(FN, QEL_LOG_DEBUG, "QEL00075", 0, false, "Error sending the coredump \"%s\".", path);
  } else if (!ops()->coredump_delete(path)) {
    qel_log_write(FN, QEL_LOG_DEBUG, "QEL00074", 0, false,
                  "Coredump %s was not deleted. Probably it will be sent one more time", path);
  }
  // Every outcome goes on to receive; an undeleted dump is found again on a later pass.
  return QEL_RECEIVE_PACKET;
}

static void log_state(int state) {
  static const struct { int state; int level; const char* id; const char* text; } names[] = {
      {QEL_FAILED, QEL_LOG_TRACE, "QEL00057", "[STATE] QEL_FAILED"},
      {QEL_DISCONNECTED, QEL_LOG_TRACE, "QEL00050", "[STATE] QEL_DISCONNECTED"},
      {QEL_CONNECTED, QEL_LOG_TRACE, "QEL00052", "[STATE] QEL_CONNECTED"},
      {QEL_RECEIVE_PACKET, QEL_LOG_TRACE, "QEL00053", "[STATE] QEL_RECEIVE_PACKET"},
      {QEL_PROCESS_PACKET, QEL_LOG_TRACE, "QEL00054", "[STATE] QEL_PROCESS_PACKET"},
      {QEL_SEND_RESPONSE, QEL_LOG_TRACE, "QEL00055", "[STATE] QEL_SEND_RESPONSE"},
      {QEL_SEND_MESSAGE, QEL_LOG_TRACE, "QEL00056", "[STATE] QEL_SEND_MESSAGE"},
      {QEL_IDLE, QEL_LOG_TRACE, "QEL00064", "[STATE] QEL_IDLE"},
      {QEL_SEND_FIRST_MESSAGE, QEL_LOG_TRACE, "QEL00068", "[COMM] QEL_SEND_FIRST_MESSAGE"},
      {QEL_SELF_UPDATE, QEL_LOG_TRACE, "QEL00058", "[COMM] QEL_SELF_UPDATE"},
      {QEL_SEND_COREDUMP, QEL_LOG_DEBUG, "QEL00072", "[STATE] QEL_SEND_COREDUMP"},
  };
  // States missing from the table, QEL_SHUTDOWN among them, are not logged.
  for (const auto& n : names)
    if (n.state == state) qel_log_write(FN, n.level, n.id, 0, false, "%s", n.text);
}

// Runs one state; the result is the next state, -2 to end the loop with 100
// or -1000 to return 0 (the supervisor idles).
static int run_state(int state, int* kind) {
  switch (state) {
    case QEL_DISCONNECTED: return state_disconnected();
    case QEL_CONNECTED:
      // is_master has already checked that qel_cfg is set.
      return is_master() && qel_cfg->log_config.level == QEL_LOG_DEBUG ? QEL_SEND_COREDUMP
                                                                        : QEL_RECEIVE_PACKET;
    case QEL_RECEIVE_PACKET:
      *kind = ops()->receive_packet(s_socket);
      if (*kind == 0) {
        qel_log_write(FN, QEL_LOG_ERROR, "QEL00059", 0, false, "[COMM] qel_proto_receive_packet() failed");
        return QEL_FAILED;
      }
      // Any received packet counts as a working connection and restores the fast retry pattern.
      s_failures = 0;
      s_interval = 5;
      qel_log_close_early_file();
      return QEL_PROCESS_PACKET;
    case QEL_PROCESS_PACKET: return state_process_packet(*kind);
    case QEL_SEND_RESPONSE: return state_send_response();
    case QEL_SEND_MESSAGE:
      if (ops()->send_packet(s_socket)) return QEL_RECEIVE_PACKET;
      qel_log_write(FN, QEL_LOG_ERROR, "QEL00062", 0, false, "[COMM] failed to send message packet");
      return QEL_FAILED;
    case QEL_IDLE: return state_idle();
    case QEL_SEND_FIRST_MESSAGE:
      return ops()->send_first_message(s_socket) ? QEL_CONNECTED : QEL_FAILED;
    case QEL_SELF_UPDATE: return state_self_update();
    case QEL_SEND_COREDUMP: return state_send_coredump();
    case QEL_FAILED: return state_failed();
    // QEL_SHUTDOWN and unknown states come back as QEL_SHUTDOWN, which the next pass hands to
    // handle_shutdown as forced.
    default: return QEL_SHUTDOWN;
  }
}

int qel_main_start_loop() {
  int state = QEL_DISCONNECTED;
  int kind = 0;
  for (;;) {
    bool requested = poll_shutdown();
    // A request seen while not in QEL_SHUTDOWN is graceful; if it is refused, the current state
    // still runs.
    if (requested || state == QEL_SHUTDOWN) handle_shutdown(state == QEL_SHUTDOWN);
    log_state(state);
    int next = run_state(state, &kind);
    if (next == -1000) return 0;
    // 100 is QEL_LOOP_HANDLER_FAILED.
    if (next == -2) return QEL_LOOP_HANDLER_FAILED;
    state = next;
  }
}
