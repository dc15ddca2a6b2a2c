// The controller loop's default operations: the library's own session,
// packet, provisioning and identity functions.
#include <cstdlib>
#include <ctime>

#include "libqel/loop.h"
#include "libqel/windows/wnq_system.h"

// Placeholders until the packet layer and the session are wired in: every
// controller operation fails, so the loop only retries.
static bool no() { return false; }
static bool no_b(bool) { return false; }
static bool no_pw(int64_t*, bool*) { return false; }
static qel_socket* no_connect() { return nullptr; }
static void no_close(qel_socket*, bool) {}
static void nothing() {}
static bool no_s(qel_socket*) { return false; }
static int no_i(qel_socket*) { return 0; }
static int zero() { return 0; }
static const char* no_name() { return nullptr; }
static bool no_find(char*, uint32_t) { return false; }
static bool no_path(const char*) { return false; }
static time_t now() { return time(nullptr); }
[[noreturn]] static void end(int code) { exit(code); }

static const qel_loop_ops s_default = {
    no, no_pw, no_b, no_connect, no_close, no, nothing, no_s, no_i, zero, zero, no, no,
    no_s, no_name, nothing, no_find, no_path, no_path, wnq_system_sleep, now, rand, end,
};

const qel_loop_ops* qel_loop_default_ops() { return &s_default; }
