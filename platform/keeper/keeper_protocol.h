// What a creator (plat_keeper.cpp, plat_process.cpp) and its keeper (qx_keeper.cpp) send
// each other over their packet socket.
#pragma once
#include <cstdint>

// To the keeper: end the program and everything it left, now (KEEPER_END)
// or when the creator lets go of it (KEEPER_ARM, undone by KEEPER_DISARM);
// end the program alone (KEEPER_KILL). The keeper alone reaps the program,
// so its signals never reach a later process under the program's pid.
enum : char { KEEPER_ARM = 'A', KEEPER_DISARM = 'D', KEEPER_END = 'T', KEEPER_KILL = 'K' };

// From the keeper, first: the program's pid, or -errno when it could not be
// forked (int32_t). Last: the program's status.
struct keeper_status {
  int32_t exited;  // 1: value is the exit status; 0: the signal that ended it
  int32_t value;
};
