// Data-transport configuration: the checks and their reasons, storing as
// "transport.conf", loading when the stored bytes change, removal from every
// key, the enabled test, print-config, and a write killed half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "libqel/config_store.h"
#include "libqel/transport.h"
#include "qel_control_proto.piqi.pb.h"
#include "tests/unit/support/test_root.h"
#include "tests/unit/test_config_fixture.h"

namespace {

using input_t = qel_control_proto::transport_config_input;

// A valid input: one direct endpoint, one header, "hostmeta" enabled.
input_t valid_input(const char* version = "v1") {
  // Every test starts from this one accepted input. The refused cases each change one part of it.
  // The version passed in is what qel_transport_config_version() reports once this input is
  // loaded.
  input_t in;
  transport_config::config* c = in.mutable_config();
  c->set_account_id("acct-1");
  transport::uri* e = c->add_endpoints();
  e->set_schema(transport::https);
  e->set_host("ingest.test");
  e->set_port(8443);
  e->set_uri_ref("/ingest");
  qel_dict::elem* h = c->mutable_request_headers()->add_elem();
  h->set_key("X-Ingest-Token");
  h->mutable_value()->set_str("s3cret-token");
  c->add_enabled_types("hostmeta");
  in.set_config_version(version);
  return in;
}

// The set reads the shared input, so the caller's message is copied in first. The result is the
// set's verdict, and a refusal leaves its text in qel_transport_config_error()->reason().
bool set_input(const input_t& in) {
  qel_transport_config_input()->CopyFrom(in);
  return qel_transport_config_set();
}

std::string stored_bytes(const char* key) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (qel_config_read_key_value(key, "transport.conf", PLAT_REG_BINARY, &data, &size) != 0) return "<none>";
  return std::string((const char*) data, size);
}

// Unloading in both SetUp and TearDown keeps a configuration loaded by one test from answering the
// version, get-config or enabled checks of the next.
class TransportConfig : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    unload_transport_config();
  }
  void TearDown() override {
    unload_transport_config();
    SettingsTest::TearDown();
  }
};

}  // namespace

TEST_F(TransportConfig, ChecksRefuseBadInputsWithTheirReasonAndKeepTheStoredOne) {
  // The stored bytes of this accepted input are the reference: every refused case below must leave
  // exactly these bytes in the first key.
  ASSERT_TRUE(set_input(valid_input("kept")));
  const std::string before = stored_bytes("SOFTWARE\\Vantrel\\agent");
  // Each case carries a label for the failure messages, a change applied to a fresh valid config,
  // and the exact reason text the set must report.
  struct {
    const char* what;
    std::function<void(transport_config::config*)> change;
    const char* reason;
  } cases[] = {
      {"empty account", [](auto* c) { c->set_account_id(""); }, "No valid account ID in transport config"},
      // The account id becomes one segment of every upload path.
      {"account climbing out of the path", [](auto* c) { c->set_account_id("../../admin?x="); },
       "No valid account ID in transport config"},
      {"account with a slash", [](auto* c) { c->set_account_id("a/b"); }, "No valid account ID in transport config"},
      {"account \"..\"", [](auto* c) { c->set_account_id(".."); }, "No valid account ID in transport config"},
      {"account with an escape", [](auto* c) { c->set_account_id("a%2Fb"); }, "No valid account ID in transport config"},
      {"account with a query", [](auto* c) { c->set_account_id("a#b"); }, "No valid account ID in transport config"},
      {"account with a line break", [](auto* c) { c->set_account_id("a\r\nX: y"); },
       "No valid account ID in transport config"},
      {"no endpoints", [](auto* c) { c->clear_endpoints(); }, "No endpoints in transport config"},
      {"unknown schema number",
       [](auto* c) {
         // The schema is cleared and a varint of 3 is kept under field number 1 among the unknown
         // fields. This must be refused, unlike the minimal case at the end, where an absent
         // schema is accepted.
         c->mutable_endpoints(0)->clear_schema();
         c->mutable_endpoints(0)->mutable_unknown_fields()->AddVarint(1, 3);
       },
       "Unsupported protocol for transport endpoint"},
      {"empty host", [](auto* c) { c->mutable_endpoints(0)->set_host(""); }, "Invalid host for transport endpoint"},
      {"port above 65535", [](auto* c) { c->mutable_endpoints(0)->set_port(65536); },
       "Invalid port for transport endpoint"},
      {"empty header key", [](auto* c) { c->mutable_request_headers()->mutable_elem(0)->set_key(""); },
       "Invalid header key in transport config"},
      {"header key with a colon", [](auto* c) { c->mutable_request_headers()->mutable_elem(0)->set_key("A: b"); },
       "Invalid header key in transport config"},
      {"header key with CR LF",
       [](auto* c) { c->mutable_request_headers()->mutable_elem(0)->set_key("A\r\nB"); },
       "Invalid header key in transport config"},
      {"header without value", [](auto* c) { c->mutable_request_headers()->mutable_elem(0)->clear_value(); },
       "Invalid header value in transport config"},
      {"value without str",
       [](auto* c) {
         // The value is present but holds an integer instead of a str, and the header check
         // refuses it just like a missing value.
         qel_dict::value* v = c->mutable_request_headers()->mutable_elem(0)->mutable_value();
         v->clear_str();
         v->set_i(1);
       },
       "Invalid header value in transport config"},
      {"value with a line break",
       [](auto* c) {
         c->mutable_request_headers()->mutable_elem(0)->mutable_value()->set_str("x\r\nHost: evil");
       },
       "Invalid header value in transport config"},
      {"later endpoint bad", [](auto* c) { c->add_endpoints()->set_port(70000); },
       "Invalid port for transport endpoint"},
  };
  // Clearing the reason before each set makes the compared text come from this case and not from
  // the previous one. The byte comparison proves the refusal stored nothing.
  for (const auto& k : cases) {
    input_t in = valid_input("refused");
    k.change(in.mutable_config());
    qel_transport_config_error()->set_reason("");
    EXPECT_FALSE(set_input(in)) << k.what;
    EXPECT_EQ(qel_transport_config_error()->reason(), k.reason) << k.what;
    EXPECT_EQ(stored_bytes("SOFTWARE\\Vantrel\\agent"), before) << k.what;
  }
  // Absent optional parts are fine: no schema, no host, no headers, port 0.
  input_t minimal = valid_input("minimal");
  minimal.mutable_config()->clear_request_headers();
  minimal.mutable_config()->mutable_endpoints(0)->clear_schema();
  // Clearing the host leaves it absent, which passes. The case above that set the host to the
  // empty string is refused.
  minimal.mutable_config()->mutable_endpoints(0)->clear_host();
  minimal.mutable_config()->mutable_endpoints(0)->set_port(0);
  EXPECT_TRUE(set_input(minimal));
}

TEST_F(TransportConfig, StoredBytesAreLoadedWhenTheyChangeAndRemovedFromEveryKey) {
  // Index 1 of the settings' key list gets a second key, so removal can be seen to reach a key
  // beyond the first.
  s.base_reg_paths[1] = qel_xstrdup("SOFTWARE\\Vantrel\\legacy");
  ASSERT_TRUE(set_input(valid_input("v1")));
  EXPECT_EQ(log_count("QEL01601T [qel_transport_config_set] Saved new transport config (v1)"), 1u);
  input_t back;
  // Parsing the stored bytes and comparing serializations shows that the whole input is stored,
  // version included, not only its config part.
  ASSERT_TRUE(back.ParseFromString(stored_bytes("SOFTWARE\\Vantrel\\agent")));
  EXPECT_EQ(back.SerializeAsString(), valid_input("v1").SerializeAsString()) << "stored whole";
  EXPECT_EQ(qel_transport_config_version(), nullptr) << "setting does not load";

  // Only update_transport_config loads. The first call loads v1; the second sees the same bytes
  // and logs that it is up to date without loading again.
  ASSERT_TRUE(update_transport_config());
  EXPECT_STREQ(qel_transport_config_version(), "v1");
  EXPECT_EQ(log_count("Loaded new transport config (v1)"), 1u);
  ASSERT_TRUE(update_transport_config());
  EXPECT_EQ(log_count("QEL01602T [update_transport_config] Transport config is up to date (v1)"), 1u);
  const char* account = nullptr;
  int32_t count = 0;
  const char* const* lines = nullptr;
  // The account comes back as stored, and each header comes back as one "key: value" line with its
  // value unmasked.
  ASSERT_TRUE(qel_transport_get_config(&account, &count, &lines));
  EXPECT_STREQ(account, "acct-1");
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(lines[0], "X-Ingest-Token: s3cret-token");

  // Another copy in a later key of the list, then new bytes in the first.
  std::string bytes = stored_bytes("SOFTWARE\\Vantrel\\agent");
  // The second key now holds the v1 bytes while the first key gets v2. The update loads v2, so the
  // first key of the list is the one read.
  ASSERT_TRUE(qel_config_write_key_value("SOFTWARE\\Vantrel\\legacy", "transport.conf", PLAT_REG_BINARY,
                                         bytes.data(), (uint32_t) bytes.size()));
  ASSERT_TRUE(set_input(valid_input("v2")));
  ASSERT_TRUE(update_transport_config());
  EXPECT_STREQ(qel_transport_config_version(), "v2");
  EXPECT_EQ(log_count("Unloaded transport config (v1)"), 1u);

  // Removal deletes the entry from both keys of the list and unloads v2, as the next checks show.
  qel_transport_config_remove();
  EXPECT_EQ(stored_bytes("SOFTWARE\\Vantrel\\agent"), "<none>");
  EXPECT_EQ(stored_bytes("SOFTWARE\\Vantrel\\legacy"), "<none>");
  EXPECT_EQ(qel_transport_config_version(), nullptr);
  EXPECT_EQ(log_count("Unloaded transport config (v2)"), 1u);
  // With nothing stored, the update, the get-config call and the enabled test all fail. The
  // enabled test logs "no config" as its reason.
  EXPECT_FALSE(update_transport_config());
  EXPECT_FALSE(qel_transport_get_config(&account, &count, &lines));
  EXPECT_FALSE(qel_transport_enabled());
  EXPECT_EQ(log_count("Transport for data type hostmeta is disabled (no config)"), 1u);
}

TEST_F(TransportConfig, UnparsableStoredBytesAreReportedOnEveryLoadAndEnableNothing) {
  ASSERT_TRUE(set_input(valid_input("v1")));
  ASSERT_TRUE(update_transport_config());
  const char junk[] = "\x0a\x05not a message";
  ASSERT_TRUE(qel_config_store_entry("transport.conf", PLAT_REG_BINARY, junk, sizeof junk - 1));
  // Both calls fail and each one logs the parse error, so unparsable bytes are not remembered as
  // already seen between updates.
  EXPECT_FALSE(update_transport_config());
  EXPECT_FALSE(update_transport_config());
  EXPECT_EQ(log_count("QEL01604E [update_transport_config] Could not parse transport config"), 2u);
  // The previous input stays loaded, yet the enabled test answers false once the stored bytes
  // cannot be parsed.
  EXPECT_STREQ(qel_transport_config_version(), "v1") << "the previous one stays loaded";
  EXPECT_FALSE(qel_transport_enabled());
}

TEST_F(TransportConfig, EnabledOnlyForTheExactTypeName) {
  input_t in = valid_input("v1");
  in.mutable_config()->clear_enabled_types();
  in.mutable_config()->add_enabled_types("HostMeta");
  in.mutable_config()->add_enabled_types("hostmeta2");
  // No update call is made here, so qel_transport_enabled reaches the newly stored input on its
  // own.
  ASSERT_TRUE(set_input(in));
  EXPECT_FALSE(qel_transport_enabled());
  EXPECT_EQ(log_count("Transport for data type hostmeta is disabled in config"), 1u);
  in.mutable_config()->add_enabled_types("hostmeta");
  in.set_config_version("v2");
  ASSERT_TRUE(set_input(in));
  EXPECT_TRUE(qel_transport_enabled());
  EXPECT_EQ(log_count("Transport for data type hostmeta is enabled in config"), 1u);
}

TEST_F(TransportConfig, PrintConfigShowsEndpointsAsReachedAndMasksHeaderValues) {
  // Endpoints without a host are printed as https at the controller's URL host. This port is used
  // when their own port is 0.
  s.controller_port = 4443;
  input_t in = valid_input("v7");
  transport_config::config* c = in.mutable_config();
  transport::uri* via_controller = c->add_endpoints();
  via_controller->set_port(0);
  via_controller->set_uri_ref("/up");
  transport::uri* own_port = c->add_endpoints();
  own_port->set_port(9000);
  own_port->set_uri_ref("");
  transport::uri* direct_default = c->add_endpoints();
  direct_default->set_schema(transport::http);
  direct_default->set_host("10.0.0.9");
  direct_default->set_port(0);
  direct_default->set_uri_ref("/d");
  c->add_enabled_types("other");
  ASSERT_TRUE(set_input(in));
  testing::internal::CaptureStdout();
  qel_transport_print_config();
  std::string out = testing::internal::GetCapturedStdout();
  // Header values print as eight asterisks, enabled types are joined by commas, and the version
  // comes last.
  EXPECT_EQ(out,
            "\n*** transport config ***\n\n"
            "account_id = acct-1\n"
            "headers_0 = X-Ingest-Token: ********\n"
            "endpoints_0 = https://ingest.test:8443/ingest\n"
            "endpoints_1 = https://controller.qx.invalid:4443/up\n"
            "endpoints_2 = https://controller.qx.invalid:9000\n"
            "endpoints_3 = http://10.0.0.9/d\n"
            "enabled_types = hostmeta,other\n"
            "version = v7\n");
  EXPECT_EQ(out.find("s3cret"), std::string::npos);

  // print-config of the settings reaches it through the hook.
  qel_transport_install_hooks();
  testing::internal::CaptureStdout();
  qel_config_print(&s);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("*** transport config ***"), std::string::npos);
  qel_transport_config_remove();
  testing::internal::CaptureStdout();
  qel_transport_print_config();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A writer killed in the middle of storing leaves a whole value behind:
// the old one or a complete new one, never a part.
TEST_F(TransportConfig, WriterKilledWhileStoringLeavesAWholeValue) {
  ASSERT_TRUE(set_input(valid_input("old")));
  // The child's stdout goes into this pipe, so the first line it writes tells the parent that at
  // least one store has finished.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    std::string path = qx_test::helper_path("transport_writer");
    execl(path.c_str(), path.c_str(), (char*) nullptr);
    // _exit ends a child whose exec failed without running the parent's exit handlers or the test
    // framework's cleanup.
    _exit(127);
  }
  close(out[1]);
  char line[16] = {};
  ASSERT_GT(read(out[0], line, sizeof line - 1), 0) << "the writer stored once";
  usleep(200 * 1000);  // kill it in the middle of a later write
  kill(pid, SIGKILL);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Whenever the kill struck, the stored value must still parse and load. A version starting with
  // "new" and an account of 2u << 20 = 2,097,152 characters mean a complete value from the writer,
  // not the old one and not a cut piece.
  ASSERT_TRUE(update_transport_config());
  std::string version = qel_transport_config_version();
  EXPECT_EQ(version.rfind("new", 0), 0u) << version;
  const char* account = nullptr;
  int32_t count = 0;
  const char* const* lines = nullptr;
  ASSERT_TRUE(qel_transport_get_config(&account, &count, &lines));
  EXPECT_EQ(strlen(account), 2u << 20);
}
