// Request dispatch of the updater and its OK and error answers.
#include "updater/handlers.h"

#include <cstring>

#include "libqel/health.h"
#include "libqel/proto.h"
#include "updater/agent_update.h"
#include "updater/install.h"
#include "updater/updater_proto.piqi.pb.h"

// Both inputs live at file level so the handlers can read them through updater_install_input and
// updater_update_input after dispatch; each request refills only its own, so a handler should read
// only the input of its own request.
static updater_proto::install_component_input install_input;
static updater_proto::update_agent_input update_input;
static updater_proto::error_details error_answer;

const updater_proto::install_component_input& updater_install_input() { return install_input; }
const updater_proto::update_agent_input& updater_update_input() { return update_input; }

int updater_answer_ok() {
  qel_proto_make_ok_response();
  return 0;
}

int updater_answer_error() {
  // The reason is the newest health item's text, so a handler must make its qel_health_report
  // before calling this, or the answer carries an older or empty reason.
  error_answer.set_reason(qel_health_last_item_text());
  qel_proto_make_error_response(error_answer);
  return 0;
}

int updater_request_handler(const char* name, const uint8_t* payload, uint32_t size) {
  if (strcmp(name, "install_component") == 0) {
    install_input.Clear();
    if (!install_input.ParseFromArray(payload, (int) size)) return qel_bad_request(name);
    return handle_install_component();
  }
  if (strcmp(name, "update_agent") == 0) {
    update_input.Clear();
    if (!update_input.ParseFromArray(payload, (int) size)) return qel_bad_request(name);
    return handle_update_agent();
  }
  // Unknown names still get exactly one response and return 0, like the handled names.
  qel_proto_make_protocol_error_response(404, "unknown updater request name");
  return 0;
}
