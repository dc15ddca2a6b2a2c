// The event log, message tables, COM apartment state, access lists and the
// per-thread last error of the platform stand-in.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/plat_com.h"
#include "platform/plat_eventlog.h"
#include "platform/plat_message.h"
#include "platform/plat_security.h"
#include "tests/unit/support/test_root.h"

namespace {

// The buffer has at least one unit, so data() is valid even for capacity 0. Each of the n UTF-16
// units is narrowed to a char, and a result of 0 gives "".
std::string message(plat_message_table table, uint32_t code, uint32_t capacity = 1024) {
  std::u16string buf(capacity ? capacity : 1, u'\0');
  uint32_t n = plat_format_message(table, code, buf.data(), capacity);
  std::string out;
  for (uint32_t i = 0; i < n; i++) out += (char)buf[i];
  return out;
}

}  // namespace

// Each report is a tab-separated line: time stamp, source, type, the id as eight hex digits (7
// becomes 0x00000007), the category, then the strings with tab, newline and backslash escaped.
TEST(PlatEventLog, EachReportIsOneLineWithSourceTypeIdAndStrings) {
  qx_test::TempRoot root;
  plat_event_source_handle src = plat_event_source_register("qx-master");
  ASSERT_NE(src, nullptr);
  const char* strings[] = {"qx-master", "(12) malloc()\tfailed\nbadly \\"};
  ASSERT_TRUE(plat_event_source_report(src, PLAT_EVENTLOG_ERROR_TYPE, 0, 0xE0000001u, 2, strings));
  ASSERT_TRUE(plat_event_source_report(src, PLAT_EVENTLOG_WARNING_TYPE, 3, 7, 0, nullptr));
  plat_event_source_deregister(src);

  // The log lives under the temporary root, in eventlog/Application.log.
  std::string log = qx_test::read_file(root.file("eventlog/Application.log"));
  size_t first = log.find('\n');
  ASSERT_NE(first, std::string::npos);
  // line2 runs to the end of the file and so keeps its newline; line1 stops before it.
  std::string line1 = log.substr(0, first), line2 = log.substr(first + 1);
  // Skip the time stamp; the rest is fixed.
  EXPECT_EQ(line1.substr(line1.find('\t')),
            "\tqx-master\terror\t0xE0000001\t0\tqx-master\t(12) malloc()\\tfailed\\nbadly \\\\");
  EXPECT_EQ(line2.substr(line2.find('\t')), "\tqx-master\twarning\t0x00000007\t3\n");
}

TEST(PlatEventLog, RegistrationFailsWhenTheLogCannotBeOpened) {
  qx_test::TempRoot root;
  // A plain file named eventlog stands where the log folder must be, so the log cannot be opened.
  qx_test::write_file(root.file("eventlog"), "not a folder");
  plat_set_last_error(0);
  EXPECT_EQ(plat_event_source_register("qx-master"), nullptr);
  EXPECT_NE(plat_last_error(), 0u);
  // An empty source name is refused as an invalid parameter.
  EXPECT_EQ(plat_event_source_register(""), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_INVALID_PARAMETER);
}

TEST(PlatMessages, SystemTextsEndInCrLfAndUnknownCodesGiveNothing) {
  // The codes the stand-in gives, each with its text.
  for (uint32_t code : {2u, 3u, 5u, 6u, 8u, 13u, 17u, 18u, 19u, 24u, 31u, 32u, 50u, 87u, 109u, 111u, 112u, 122u,
                        127u, 161u, 183u, 203u, 206u, 232u, 234u, 259u, 267u, 1056u, 1058u, 1060u, 1062u, 1063u,
                        1168u, 1460u, 1813u, 12002u, 12007u, 12029u}) {
    std::string text = message(PLAT_MESSAGES_SYSTEM, code);
    ASSERT_GT(text.size(), 2u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
  }
  EXPECT_EQ(message(PLAT_MESSAGES_SYSTEM, 5), "Access is denied.\r\n");
  // "Access is denied.\r\n" is 19 characters: a capacity of 20 fits it with the NUL, while 19
  // gives nothing rather than a cut text.
  EXPECT_EQ(message(PLAT_MESSAGES_SYSTEM, 5, 20), "Access is denied.\r\n") << "exact fit";
  EXPECT_EQ(message(PLAT_MESSAGES_SYSTEM, 5, 19), "") << "no room for the NUL";
  EXPECT_EQ(message(PLAT_MESSAGES_SYSTEM, 0xDEAD), "");
  // Code 5 is only in the system table; the executable table gives a template with %1 and %2
  // inserts.
  EXPECT_EQ(message(PLAT_MESSAGES_NTDLL, 5), "");
  EXPECT_EQ(message(PLAT_MESSAGES_EXECUTABLE, 0xC0000001u), "Vantrel: %1 : %2\r\n");
}

TEST(PlatCom, ApartmentStateIsPerThread) {
  EXPECT_EQ(plat_com_initialize(PLAT_COINIT_MULTITHREADED), PLAT_S_OK);
  // A repeat in the same mode is counted and gives S_FALSE; a different mode is refused while any
  // initialisation is open.
  EXPECT_EQ(plat_com_initialize(PLAT_COINIT_MULTITHREADED), PLAT_S_FALSE);
  EXPECT_EQ(plat_com_initialize(PLAT_COINIT_APARTMENTTHREADED), PLAT_RPC_E_CHANGED_MODE);
  plat_hresult other = 1;
  std::thread([&] {
    other = plat_com_initialize(PLAT_COINIT_APARTMENTTHREADED);
    plat_com_uninitialize();
  }).join();
  EXPECT_EQ(other, PLAT_S_OK) << "a new thread starts uninitialised";
  // Two initialisations need two uninitialisations before the mode can change.
  plat_com_uninitialize();
  EXPECT_EQ(plat_com_initialize(PLAT_COINIT_APARTMENTTHREADED), PLAT_RPC_E_CHANGED_MODE)
      << "one initialisation still open";
  plat_com_uninitialize();
  EXPECT_EQ(plat_com_initialize(PLAT_COINIT_APARTMENTTHREADED), PLAT_S_OK);
  plat_com_uninitialize();

  const plat_hresult out_of_memory = (plat_hresult)0x8007000Eu;
  // The injected failure is returned here and on a new thread too, until it is cleared with 0.
  plat_com_fail_next_initialize(out_of_memory);
  EXPECT_EQ(plat_com_initialize(PLAT_COINIT_MULTITHREADED), out_of_memory);
  std::thread([&] { other = plat_com_initialize(PLAT_COINIT_MULTITHREADED); }).join();
  EXPECT_EQ(other, out_of_memory);
  plat_com_fail_next_initialize(0);
  EXPECT_EQ(plat_com_initialize(PLAT_COINIT_MULTITHREADED), PLAT_S_OK);
  plat_com_uninitialize();
  // plat_wsa_startup with version 0x0202 is expected to return 0.
  EXPECT_EQ(plat_wsa_startup(0x0202), 0);
}

TEST(PlatSecurity, AccessListsAreBuiltCheckedAndFormatted) {
  plat_ace ace = {PLAT_SET_ACCESS, PLAT_GENERIC_ALL, PLAT_SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                  PLAT_TRUSTEE_IS_NAME, PLAT_TRUSTEE_IS_USER, PLAT_TRUSTEE_CURRENT_USER};
  plat_ace many[9];
  for (plat_ace& a : many) a = ace;
  plat_acl* acl = nullptr;
  // Nine entries are refused and the output pointer stays null; two are accepted.
  EXPECT_EQ(plat_acl_build(many, 9, &acl), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(acl, nullptr);
  ASSERT_EQ(plat_acl_build(many, 2, &acl), 0u);
  char text[64];
  plat_acl_format(acl, text, sizeof text);
  // Entries are joined by ';', each as its trustee and two numbers separated by ':'.
  EXPECT_STREQ(text, "CURRENT_USER:10000000:3;CURRENT_USER:10000000:3");
  // A size of 10 leaves 9 characters and the NUL.
  plat_acl_format(acl, text, 10);
  EXPECT_STREQ(text, "CURRENT_U") << "cut, still terminated";
  plat_acl_free(acl);
}

TEST(PlatError, LastErrorIsPerThread) {
  plat_set_last_error(183);
  uint32_t seen = 1;
  std::thread([&] {
    seen = plat_last_error();
    plat_set_last_error(5);
  }).join();
  // A new thread starts at 0, and its own set to 5 leaves the main thread's 183 unchanged.
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(plat_last_error(), 183u);
}
