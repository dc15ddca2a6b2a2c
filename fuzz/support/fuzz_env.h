// What every fuzz target shares: a machine of its own (a fresh system root),
// the library's start-up with quiet logging, agent-mode settings, and the
// split of one input into the pieces a target hands out one by one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libqel/config.h"

namespace qx_fuzz {

// Once per process (later calls return the same settings, reset to agent
// mode): system root in a new folder under /tmp, logging at trace level into
// the ring only, JSON and HTTP start-up, no search path for programs.
qel_settings* setup();
const std::string& root();

// The container inventory (CRI, else Docker) as the host metadata
// collection runs it, with the eight address lists.
void run_inventory();

// The pieces of an input, split at each line "@@" ("\n@@\n"); an input
// without one is a single piece.
std::vector<std::string> pieces(const uint8_t* data, size_t size);
// The same pieces as views into data, without copies.
std::vector<std::string_view> piece_views(const uint8_t* data, size_t size);

}  // namespace qx_fuzz
