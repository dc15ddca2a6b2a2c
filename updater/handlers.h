// The updater's requests: dispatch by name to "install_component" and
// "update_agent", and the two answers every updater request ends with.
#pragma once
#include <cstdint>

namespace updater_proto {
class install_component_input;
class update_agent_input;
}

// The program's request callback: prepares exactly one response and
// returns 0 (404 for other names, 400 for an input that does not parse).
int updater_request_handler(const char* name, const uint8_t* payload, uint32_t size);

// The inputs parsed for the request being handled.
const updater_proto::install_component_input& updater_install_input();
const updater_proto::update_agent_input& updater_update_input();

// 200 without payload; returns 0.
int updater_answer_ok();
// 500 whose error_details reason is the newest health item's text ("" when
// the record holds none); returns 0.
int updater_answer_error();
