// Library start-up (qel_main_init, qel_system_init): the program name taken
// from the executable path, the context rules that the settings check
// enforces with their failure lines, and the callbacks kept on success.
// Each case runs in a process of its own: OpenSSL accepts the library's
// allocator only before its first allocation, so start-up runs once per
// process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "libqel/context.h"
#include "libqel/main.h"
#include "libqel/windows/wnq_system.h"
#include "tests/unit/support/test_root.h"

namespace {

int request_cb(const char*, const uint8_t*, uint32_t) { return 0; }
int message_cb(const char*, const uint8_t*, uint32_t) { return 0; }

qel_context good_context() {
  qel_context c{};
  c.program = "master";
  c.description = "Process Master";
  c.version = "1.0";
  c.product = "unified";
  c.mode = 1;
  c.service = "qxharvest";
  c.request_cb = request_cb;
  c.message_cb = message_cb;
  return c;
}

// Starts the library in this (child) process and ends it: 0 when the start
// succeeded with the callbacks kept, 1 when it failed. Log lines go to
// standard error, where the death-test matcher reads them.
[[noreturn]] void start_and_exit(const qel_context& in) {
  static qel_context ctx;
  ctx = in;
  qx_test::TempRoot root;
  std::string base = root.file("base");
  std::filesystem::create_directories(base);
  std::string exe = base + "/qx-master.exe";
  setenv("QX_CONSOLE", "1", 1);
  char* argv[] = {exe.data(), (char*) "--root-dir", base.data(), (char*) "--base-reg-path",
                  (char*) "SOFTWARE\\Vantrel\\unified", nullptr};
  bool ok = qel_main_init(&ctx, 5, argv);
  const qel_main_callbacks* cbs = qel_main_get_callbacks();
  bool kept = cbs && cbs->request_cb == ctx.request_cb && cbs->message_cb == ctx.message_cb;
  fprintf(stderr, "program name %s\n", wnq_system_program_tag());
  fflush(stderr);
  _exit(ok && kept ? 0 : 1);
}

TEST(MainInit, ContextRulesRefuseTheStart) {
  struct Case {
    const char* what;
    void (*edit)(qel_context*);
    const char* line;  // the check's refusal
  } cases[] = {
      {"mode outside 1-3", [](qel_context* c) { c->mode = 4; },
       "QEL00111E \\[check_config\\] Unknown collector mode 4"},
      {"no product", [](qel_context* c) { c->product = ""; },
       "QEL00113E \\[check_config\\] Product code not specified in context"},
      {"no program name, so no instance id", [](qel_context* c) { c->program = nullptr; },
       "QEL00114E \\[check_config\\] Instance id not specified in context"},
      {"empty service", [](qel_context* c) { c->service = ""; },
       "QEL00115E \\[check_config\\] Controller service not specified in context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel_context ctx = good_context();
    c.edit(&ctx);
    EXPECT_EXIT(start_and_exit(ctx), ::testing::ExitedWithCode(1),
                std::string(c.line) + "[^\n]*\n.*QEL00011C \\[qel_main_init\\] Initialization failed");
  }
}

TEST(MainInit, GoodContextStartsAndKeepsTheCallbacks) {
  EXPECT_EXIT(start_and_exit(good_context()), ::testing::ExitedWithCode(0), "program name qx-master.exe");
}

// The part after the last "/", "\" or ":" names the program; an empty part
// leaves the name the library had ("libqel").
TEST(MainInit, ProgramNameFromTheExecutablePath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"C:\\dir\\qx-master.exe", "qx-master.exe"},
               {"/opt/qx/qx-updater.exe", "qx-updater.exe"},
               {"C:qx.exe", "qx.exe"},
               {"C:\\dir\\", "libqel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EXIT(
        {
          qx_test::TempRoot root;
          bool ok = qel_system_init(c.path);
          fprintf(stderr, "program name %s\n", wnq_system_program_tag());
          fflush(stderr);
          _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), std::string("program name ") + c.name + "\n");
  }
}

}  // namespace
