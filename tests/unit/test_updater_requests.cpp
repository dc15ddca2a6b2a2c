// The updater's requests end to end below the controller session: each
// request fed as a received packet, answered with exactly one response
// (200, 500 with the newest health item as reason, 404, 400), with files
// served by scripted servers on loopback and component commands that are
// small shell lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/proto.h"
#include "libqel/socket.h"
#include "platform/plat_file.h"
#include "platform/plat_registry.h"
#include "platform/plat_service.h"
#include "tests/unit/support/http_test.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/packet_wire.h"
#include "updater/handlers.h"
#include "updater/install.h"
#include "updater/startup.h"
#include "updater/updater_proto.piqi.pb.h"

namespace {

namespace fs = std::filesystem;
using qx_test::WirePacket;

// EVP_Digest with SHA-1 gives a 20-byte digest, so len is 20 and the 41-byte buffer takes its 40
// hex digits plus a terminator. This is the digest text that component files carry and that
// DownloadFailures expects to be exactly 40 hexadecimal digits.
std::string sha1_hex(const std::string& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  char hex[41];
  qel_hex_encode(hex, len, out, sizeof hex);
  return hex;
}

// Holds what one decoded response said. protocol_code and protocol_text are filled only for status
// 1000, reason only for status 500, and size is the payload size named in the response header.
struct Answer {
  int status = 0;
  int protocol_code = 0;
  std::string protocol_text;
  std::string reason;  // of a 500
  uint32_t size = 0;
};

class Requests : public ::testing::Test {
 protected:
  // Each test starts from zeroed settings. qel_cfg points at this fixture's own s, so later edits
  // to s (controller port, TLS flags, CA path) reach the updater directly. The health log is reset
  // so a 500's reason comes only from items this test raised.
  void SetUp() override {
    qx_test::require_test_netns();
    ASSERT_TRUE(qel_socket_init());
    base = root.file("base");
    fs::create_directories(base);
    s = qel_settings{};
    s.product = qel_xstrdup("unified");
    s.mode = QEL_MODE_AGENT;
    s.instance_id = qel_xstrdup("updater");
    s.base_dirs[0] = qel_xstrdup(base.c_str());
    s.controller_host = qel_xstrdup("127.0.0.1");
    s.proxy = qel_xstrdup("");
    qel_cfg = &s;
    qel_health_reset();
    // Downloads land below base: package files under base/updates/<component>, agent programs
    // directly in base.
    ASSERT_TRUE(updater_set_updates_dir(base.c_str()));
    qel_proto_init_state("updater");
    fake = &qx_test::install_fake_session();
    ctx = qel_context{};
    ctx.program = "updater";
    qel_ctx = &ctx;
  }
  // Clearing qel_cfg keeps anything that runs after the fixture is gone from reading the destroyed
  // settings.
  void TearDown() override {
    qel_proto_fini();
    qel_cfg = nullptr;
  }

  // Feeds the request as a received packet, lets the updater answer it and
  // decodes the one response it built.
  Answer request(const char* name, const std::string& payload) {
    // The header's size must equal the payload length. receive_packet then reads the framed packet
    // back through the fake connection and returns the payload pointer, which goes to the handler
    // together with the same name.
    qel_proto::header h;
    h.mutable_request()->set_name(name);
    h.mutable_request()->set_size((uint32_t) payload.size());
    fake->answer = qx_test::frame_packet(h, payload);
    const uint8_t* p = receive_packet(qx_test::fake_conn());
    EXPECT_NE(p, nullptr);
    // Counting posts before the handler runs and after the send checks that the handler queued
    // exactly one response and that send_packet_with_sections delivered it as a single post.
    size_t before = fake->posts.size();
    EXPECT_EQ(updater_request_handler(name, p, (uint32_t) payload.size()), 0);
    EXPECT_TRUE(send_packet_with_sections(qx_test::fake_conn(), 0));
    EXPECT_EQ(fake->posts.size(), before + 1) << "exactly one response";
    WirePacket pkt;
    std::string why;
    EXPECT_TRUE(qx_test::decode_packet(fake->posts.back().body, false, &pkt, &why)) << why;
    const qel_proto::response& r = pkt.header.response();
    EXPECT_EQ(r.request_name(), name);
    Answer a;
    a.status = r.status();
    a.size = r.size();
    // Status 1000 is a protocol-level refusal whose code and details are the 404 and 400 texts of
    // the dispatch test. A 500 carries an error_details payload whose reason is the newest health
    // item.
    if (r.status() == 1000) {
      a.protocol_code = r.protocol_error_code();
      a.protocol_text = r.protocol_error_details();
    } else if (r.status() == 500) {
      updater_proto::error_details e;
      EXPECT_TRUE(e.ParseFromString(pkt.payload));
      a.reason = e.reason();
    }
    return a;
  }

  // With strict at -1 the field stays unset and the updater's default applies. In
  // InstalledVersionRules, "1.2\n" against "1.2" counts as installed when strict is unset, but not
  // when strict is 1.
  Answer install(const component_proto::component_info& info, int strict = -1) {
    updater_proto::install_component_input in;
    *in.mutable_info() = info;
    if (strict >= 0) in.set_strict(strict == 1);
    return request("install_component", in.SerializeAsString());
  }

  Answer update_agent(const char* name, const char* version) {
    updater_proto::update_agent_input in;
    in.set_name(name);
    in.set_version(version);
    return request("update_agent", in.SerializeAsString());
  }

  // A plain HTTP file server playing routes {path: body}; a body "404"
  // answers 404.
  int serve(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string routes;
    for (const auto& [path, body] : files) {
      if (!routes.empty()) routes += ", ";
      routes += "\"" + path + "\": [" +
                (body == "404" ? std::string(R"({"status": 404})") : R"({"body": ")" + body + "\"}") + "]";
    }
    server = qx_http_test::start_server(root.path(), "files", "{\"routes\": {" + routes + "}}");
    EXPECT_TRUE(server->ready());
    return server->port();
  }
  // Reads the server log in order and takes the text after `"path": "` (9 characters) up to the
  // next quote. Tests can therefore compare both the order and the count of GETs. The log grows
  // over a whole test unless files.log is removed.
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    for (const std::string& line : qx_http_test::server_log(root.path(), "files")) {
      size_t at = line.find("\"path\": \"");
      if (at != std::string::npos) paths.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    return paths;
  }

  // An executable that reports a version, as the agent's programs do.
  void fake_program(const std::string& file, const std::string& version) {
    std::string path = base + "/" + file;
    qx_test::write_file(path, "#!/bin/sh\necho version " + version + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  // root owns every file the test writes. server keeps the current scripted peer alive until it is
  // replaced or the fixture ends.
  qx_test::TempRoot root;
  std::string base;
  qel_settings s;
  qel_context ctx;
  qx_test::FakeSession* fake = nullptr;
  std::unique_ptr<qx_test::Peer> server;
};

// --- dispatch

TEST_F(Requests, DispatchByNameWithOneAnswerEach) {
  // The update_agent input lacks its version, which the 400 case relies on.
  // SerializePartialAsString below lets messages with missing required fields still be written.
  updater_proto::update_agent_input no_version;
  no_version.set_name("kelmohost");
  // A component type outside the enum reads as an unknown field, so the
  // required type is missing.
  updater_proto::install_component_input bad_type;
  component_proto::component_info* info = bad_type.mutable_info();
  info->set_name("c");
  info->set_version("1");
  info->GetReflection()->MutableUnknownFields(info)->AddVarint(2, 3);
  info->mutable_file()->set_name("f");
  info->mutable_file()->set_sha1("00");
  struct Case {
    const char* name;
    std::string payload;
    int code;
    const char* text;
  } cases[] = {
      {"remove_component", "", 404, "unknown updater request name"},
      {"Install_component", "", 404, "unknown updater request name"},
      {"update_agentx", "", 404, "unknown updater request name"},
      {"install_component", "", 400, "failed to parse request parameters"},
      {"install_component", "\xff\xff\xff", 400, "failed to parse request parameters"},
      {"install_component", bad_type.SerializePartialAsString(), 400, "failed to parse request parameters"},
      {"update_agent", no_version.SerializePartialAsString(), 400, "failed to parse request parameters"},
  };
  for (const Case& c : cases) {
    // The payload size tells the four install_component cases apart in a failure message.
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.payload.size()));
    Answer a = request(c.name, c.payload);
    EXPECT_EQ(a.status, 1000);
    EXPECT_EQ(a.protocol_code, c.code);
    EXPECT_EQ(a.protocol_text, c.text);
  }
}

// --- update_agent

class AgentUpdate : public Requests {
 protected:
  // The controller: HTTPS with a certificate for the controller's URL host,
  // signed by the CA the settings name.
  void SetUp() override {
    // certs.py writes the CA, server and client material used below. Both https flags are on, so
    // the controller must present a certificate that the configured CA verifies.
    Requests::SetUp();
    certs = root.file("certs");
    std::string cmd = "/usr/bin/python3 " + std::string(QX_SOURCE_DIR) +
                      "/tests/peers/certs.py " + certs + " --names controller.qx.invalid,localhost";
    ASSERT_EQ(system(cmd.c_str()), 0);
    s.use_https = s.https_verify_server = 1;
    s.ca_cert_path = qel_xstrdup((certs + "/ca.pem").c_str());
    s.host_cert_path = qel_xstrdup((certs + "/client.pem").c_str());
    s.host_key_path = qel_xstrdup((certs + "/client.key").c_str());
  }
  // The controller port in s is taken from the freshly started peer, so each call also redirects
  // update_agent's downloads to the new server. Passing tls=false starts a plain HTTP server.
  void controller(const std::string& script, bool tls = true) {
    std::vector<std::string> extra;
    if (tls) extra = {"--cert", certs + "/server.pem", "--key", certs + "/server.key"};
    server = qx_http_test::start_server(root.path(), "files", script, extra);
    ASSERT_TRUE(server->ready());
    s.controller_port = (uint16_t) server->port();
  }
  std::string certs;
};

TEST_F(AgentUpdate, DownloadsTheExecutableAsItsUpdatedFile) {
  // The URL path puts kelmohost under kelmo, not under the product "unified" that master-remote
  // uses in NewSupervisorGetsRestartActions.
  controller(R"({"routes": {"/updates/kelmo/Windows-i386/qx-kelmohost.exe-3.1.0": [{"body": "MZ new"}]}})");
  fake_program("qx-kelmohost.exe", "3.0.0");
  Answer a = update_agent("kelmohost", "3.1.0");
  EXPECT_EQ(a.status, 200);
  // A successful update_agent answers with an empty payload.
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(qx_test::read_file(base + "/qx-kelmohost.exe.updated"), "MZ new");
  // The body goes through a .tmp file that must be gone once the .updated file is in place.
  EXPECT_FALSE(fs::exists(base + "/qx-kelmohost.exe.updated.tmp"));
  // A program, as Windows would run it: executable for whoever may read it.
  EXPECT_EQ(access((base + "/qx-kelmohost.exe.updated").c_str(), X_OK), 0);
  EXPECT_EQ(requested(), std::vector<std::string>{"/updates/kelmo/Windows-i386/qx-kelmohost.exe-3.1.0"});
}

// Only the exact text counts. A reported "3.1.0" against a requested "3.1.0" fetches nothing,
// while a requested "3.1" fetches even though it names the same numbers.
TEST_F(AgentUpdate, ReportedVersionIsComparedAsText) {
  controller(R"({"default": {"body": "MZ"}})");
  fake_program("qx-kelmohost.exe", "3.1.0");
  EXPECT_EQ(update_agent("kelmohost", "3.1.0").status, 200);
  EXPECT_TRUE(requested().empty()) << "the exact version is installed";
  EXPECT_EQ(update_agent("kelmohost", "3.1").status, 200);
  EXPECT_EQ(requested(), std::vector<std::string>{"/updates/kelmo/Windows-i386/qx-kelmohost.exe-3.1"});
}

TEST_F(AgentUpdate, RefusalsAndFailuresAnswerWithTheNewestHealthItem) {
  // Every GET answers 404, and an earlier .updated file exists, so the test can check that a
  // failed download leaves it alone.
  controller(R"({"default": {"status": 404}})");
  qx_test::write_file(base + "/qx-kelmohost.exe.updated", "older update");
  fake_program("qx-vadi2.exe", "1.0");
  struct Case {
    const char* name;
    const char* version;
    std::string reason;
  } cases[] = {
      {"vadi2", "2.0", "QUP00003 Unable to find client vadi2 version 2.0 URL"},
      {"nosuch", "2.0", "QUP00003 Unable to find client nosuch version 2.0 URL"},
      {"kelmohost", "4.0", "QUP00000 Unable to download /updates/kelmo/Windows-i386/qx-kelmohost.exe-4.0"},
      {"../kelmohost", "4.0", "QUP00031 Refusing program name '../kelmohost': not a plain file name"},
      {"a\\b", "4.0", "QUP00031 Refusing program name 'a\\b': not a plain file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = update_agent(c.name, c.version);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.reason, c.reason);
  }
  EXPECT_EQ(requested().size(), 1u) << "only the listed program is fetched";
  EXPECT_EQ(qx_test::read_file(base + "/qx-kelmohost.exe.updated"), "older update");
  // A program outside the table that reports the version is answered OK.
  EXPECT_EQ(update_agent("vadi2", "1.0").status, 200);
}

TEST_F(AgentUpdate, ExecutableComesOverTheControllerConnection) {
  // Without a digest the file is fetched with the controller's own
  // connection settings, plain HTTP and unverified HTTPS included; an empty
  // body is never a program.
  struct Case {
    // other_ca points the settings at a CA that did not sign the server certificate. Only with
    // verify on does that cause a refusal.
    const char* what;
    bool tls, verify, other_ca;
    const char* body;
    int status;
  } cases[] = {
      {"plain HTTP controller", false, false, false, "MZ plain", 200},
      {"HTTPS, server not verified", true, false, true, "MZ unverified", 200},
      {"HTTPS, verified", true, true, false, "MZ verified", 200},
      {"HTTPS, verification fails", true, true, true, "MZ refused", 500},
      {"empty body", false, false, false, "", 500},
  };
  std::string updated = base + "/qx-kelmohost.exe.updated";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the .updated file and the server log lets each case be judged alone.
    fs::remove(updated);
    fs::remove(root.file("files.log"));
    // controller also rewrites s.controller_port. The use_https, https_verify_server and CA path
    // assignments that follow set the rest of this case's connection settings.
    controller(std::string(R"({"default": {"body": ")") + c.body + "\"}}", c.tls);
    s.use_https = c.tls;
    s.https_verify_server = c.verify;
    // The previous CA path string is freed before it is replaced, so repeated cases do not pile up
    // allocations.
    qel_xfree(s.ca_cert_path);
    s.ca_cert_path = qel_xstrdup((certs + (c.other_ca ? "/other-ca.pem" : "/ca.pem")).c_str());
    EXPECT_EQ(update_agent("kelmohost", "3.1.0").status, c.status);
    // This parses as (status == 200 || !tls) ? 1 : 0. A TLS case that fails never gets as far as
    // logging a GET. The plain empty-body case still makes its one GET but is answered 500.
    EXPECT_EQ(requested().size(), c.status == 200 || !c.tls ? 1u : 0u) << "one GET unless TLS failed";
    if (c.status == 200)
      EXPECT_EQ(qx_test::read_file(updated), c.body);
    else
      EXPECT_FALSE(fs::exists(updated));
  }
}

// The service key is created before the update, so the updater has an existing service entry to
// write into.
TEST_F(AgentUpdate, NewSupervisorGetsRestartActions) {
  controller(R"({"default": {"body": "MZ master"}})");
  plat_hkey key;
  std::string svc = std::string(PLAT_SERVICES_KEY) + "\\qx_tarvo_remote";
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, svc.c_str(), PLAT_KEY_ALL_ACCESS, &key, nullptr), 0u);
  plat_reg_close_key(key);
  Answer a = update_agent("master-remote", "2.27.0");
  EXPECT_EQ(a.status, 200);
  // master-remote's path uses the product name "unified", unlike kelmohost's.
  EXPECT_EQ(requested(), std::vector<std::string>{"/updates/unified/Windows-i386/qx-master-remote.exe-2.27.0"});
  EXPECT_EQ(qx_test::read_file(base + "/qx-master-remote.exe.updated"), "MZ master");
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, svc.c_str(), PLAT_KEY_READ, &key), 0u);
  uint8_t data[64];
  uint32_t type = 0, size = sizeof data;
  EXPECT_EQ(plat_reg_query_value(key, "FailureActions", &type, data, &size), 0u);
  plat_reg_close_key(key);
  // 44 bytes: a 20-byte header plus three 8-byte action entries.
  EXPECT_EQ(size, 20u + 3 * 8);
}

// --- install_component

// A package with commands that log what ran into a file.
class Install : public Requests {
 protected:
  // ran collects the tags of commands that ran. marker is what package()'s version command prints
  // as the installed version.
  void SetUp() override {
    Requests::SetUp();
    ran = root.file("ran.log");
    marker = root.file("installed.txt");
  }
  // Each command appends its tag to ran and exits with exit_code. Only 0 is a success code, and
  // the optional reboot codes mark exits that mean a restart. For example, tag "stop-b", exit 77,
  // reboot {77} logs "stop-b" and then signals a restart.
  component_proto::component_command* add(
      google::protobuf::RepeatedPtrField<component_proto::component_command>* list,
      const std::string& tag, int exit_code, std::vector<uint32_t> reboot = {}) {
    component_proto::component_command* c = list->Add();
    c->set_command_line("/bin/sh -c 'echo " + tag + " >> " + ran + "; exit " + std::to_string(exit_code) + "'");
    c->add_success_codes(0);
    for (uint32_t r : reboot) c->add_reboot_codes(r);
    return c;
  }
  // The source path /files/<name> on loopback matches the routes serve() builds. The sha1 is taken
  // from body, so any other served content fails the digest.
  component_proto::component_file* file(component_proto::component_file* f, const std::string& name,
                                        const std::string& body, int port) {
    f->set_name(name);
    f->set_sha1(sha1_hex(body));
    transport::uri* src = f->add_sources();
    src->set_host("127.0.0.1");
    src->set_port((uint32_t) port);
    src->set_uri_ref("/files/" + name);
    return f;
  }
  // Until a test writes marker, the cat fails and the package counts as not installed.
  // PackageInstallStopStartThenFilesRemoved relies on this when its install commands run.
  component_proto::component_info package(int port) {
    component_proto::component_info info;
    info.set_name("pkg");
    info.set_type(component_proto::package);
    info.set_version("1.2");
    file(info.mutable_file(), "main.bin", "main body", port);
    component_proto::component_command* v = info.add_version_command();
    v->set_command_line("/bin/sh -c 'cat " + marker + "'");
    v->add_success_codes(0);
    return info;
  }
  // Executable component "kelmohost" served by the file server as body.
  component_proto::component_info executable(const char* version, const char* file_name,
                                             const std::string& body, transport::uri_schema schema) {
    component_proto::component_info info;
    info.set_name("kelmohost");
    info.set_type(component_proto::executable);
    info.set_version(version);
    component_proto::component_file* f = info.mutable_file();
    f->set_name(file_name);
    f->set_sha1(sha1_hex(body));
    transport::uri* src = f->add_sources();
    src->set_schema(schema);
    src->set_host("127.0.0.1");
    src->set_port((uint32_t) server->port());
    src->set_uri_ref("/exe/kelmohost");
    return info;
  }
  // Package files live in base/updates/<component name>.
  std::string pkg_file(const std::string& name) { return base + "/updates/pkg/" + name; }
  // Gives "" when no command has written to ran yet.
  std::string ran_log() { return fs::exists(ran) ? qx_test::read_file(ran) : ""; }
  std::string ran, marker;
};

TEST_F(Install, PackageInstallStopStartThenFilesRemoved) {
  int port = serve({{"/files/main.bin", "main body"}, {"/files/o1", "one"}, {"/files/o2", "two"}});
  component_proto::component_info info = package(port);
  file(info.add_other_files(), "o1", "one", port);
  file(info.add_other_files(), "o2", "two", port);
  // install-a fails and install-b succeeds, so the list stops and install-c never runs.
  add(info.mutable_install_command(), "install-a", 1);
  add(info.mutable_install_command(), "install-b", 0);
  add(info.mutable_install_command(), "install-c", 0);
  // stop-a fails and stop-b exits with a reboot code, yet start-a still runs afterwards. The
  // remove command is not part of an install.
  add(info.mutable_stop_command(), "stop-a", 5);
  add(info.mutable_stop_command(), "stop-b", 77, {77});  // a reboot is not a stop
  add(info.mutable_start_command(), "start-a", 0);
  add(info.mutable_remove_command(), "remove", 0);
  Answer a = install(info);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ran_log(), "install-a\ninstall-b\nstop-a\nstop-b\nstart-a\n");
  // The main file is fetched first, then the other files in their given order.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/files/main.bin", "/files/o1", "/files/o2"}));
  // After success the package files are deleted, but the package folder itself is kept.
  for (const char* f : {"main.bin", "o1", "o2"}) EXPECT_FALSE(fs::exists(pkg_file(f))) << f;
  EXPECT_TRUE(fs::is_directory(base + "/updates/pkg")) << "the folder stays";
}

TEST_F(Install, InstallCommandsRunInThePackageFolder) {
  int port = serve({{"/files/main.bin", "main body"}});
  component_proto::component_info info = package(port);
  component_proto::component_command* c = info.add_install_command();
  // The relative "main.bin" resolves only because the command's working directory is the package
  // folder.
  c->set_command_line("/bin/sh -c 'cat main.bin > " + ran + "'");
  c->add_success_codes(0);
  EXPECT_EQ(install(info).status, 200);
  EXPECT_EQ(ran_log(), "main body");
}

TEST_F(Install, FailingListsAnswerWithTheirReport) {
  int port = serve({{"/files/main.bin", "main body"}});
  struct Case {
    const char* what;
    // Traces: a reboot exit in the install list stops it and skips the start list ("i0\ni1\n").
    // When every install fails, start is also skipped. A reboot in start stops before s1. When
    // every start fails, both start commands run.
    std::vector<std::pair<int, bool>> install, start;  // exit code, whether it is a reboot code
    std::string reason, ran;
  } cases[] = {
      {"install A fails, B needs a restart", {{1, false}, {77, true}}, {{0, false}},
       "QUP00014 System restart is required to complete pkg installation", "i0\ni1\n"},
      {"every install fails", {{1, false}, {2, false}}, {{0, false}}, "QUP00015 Component pkg install failed",
       "i0\ni1\n"},
      {"start needs a restart", {{0, false}}, {{77, true}, {0, false}},
       "QUP00019 System restart is required to complete pkg installation", "i0\ns0\n"},
      {"every start fails", {}, {{1, false}, {1, false}}, "QUP00020 Component pkg start failed", "s0\ns1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The main file is left in place after each failed install, so it is fetched only once across
    // all four cases.
    fs::remove(ran);
    component_proto::component_info info = package(port);
    for (size_t i = 0; i < c.install.size(); i++)
      add(info.mutable_install_command(), "i" + std::to_string(i), c.install[i].first,
          c.install[i].second ? std::vector<uint32_t>{77} : std::vector<uint32_t>{});
    for (size_t i = 0; i < c.start.size(); i++)
      add(info.mutable_start_command(), "s" + std::to_string(i), c.start[i].first,
          c.start[i].second ? std::vector<uint32_t>{77} : std::vector<uint32_t>{});
    Answer a = install(info);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(ran_log(), c.ran);
    EXPECT_EQ(qx_test::read_file(pkg_file("main.bin")), "main body") << "the files stay";
  }
  // The files in place were not fetched again.
  EXPECT_EQ(requested().size(), 1u);
}

TEST_F(Install, StopCommandsThatAllFailAreOnlyAWarning) {
  int port = serve({{"/files/main.bin", "main body"}});
  component_proto::component_info info = package(port);
  add(info.mutable_stop_command(), "stop", 1);
  add(info.mutable_start_command(), "start", 0);
  // Built by hand to stay equal to install(info) with strict unset.
  updater_proto::install_component_input in;
  *in.mutable_info() = info;
  Answer a = request("install_component", in.SerializeAsString());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ran_log(), "stop\nstart\n");
  // The warning rode on the response.
  WirePacket pkt;
  std::string why;
  ASSERT_TRUE(qx_test::decode_packet(fake->posts.back().body, false, &pkt, &why)) << why;
  bool warned = false;
  // The QUP00017 warning travels as a qel_health_update section of the 200 response, not as a
  // reason.
  for (const auto& sec : pkt.sections)
    if (sec.name == "qel_health_update" && sec.data.find("QUP00017 Component pkg stop command failed") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(Install, DownloadFailures) {
  int port = serve({{"/files/main.bin", "main body"}, {"/files/o1", "one"}, {"/files/o2", "404"},
                    {"/files/o3", "three"}, {"/files/bad", "not what the digest says"}});
  // The second of three other files fails: the third is not tried.
  component_proto::component_info info = package(port);
  file(info.add_other_files(), "o1", "one", port);
  file(info.add_other_files(), "o2", "two", port);
  file(info.add_other_files(), "o3", "three", port);
  add(info.mutable_install_command(), "install", 0);
  Answer a = install(info);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.reason, "QUP00012 Unable to download file o2");
  EXPECT_EQ(requested(), (std::vector<std::string>{"/files/main.bin", "/files/o1", "/files/o2"}));
  EXPECT_EQ(ran_log(), "");
  EXPECT_EQ(qx_test::read_file(pkg_file("o1")), "one") << "downloaded files stay";

  // A body that does not match its digest: the old file stays.
  component_proto::component_info mismatch = package(port);
  // The server sends a body whose digest does not match the expected one. The file already in
  // place is kept, and no .tmp is left behind.
  file(mismatch.add_other_files(), "bad", "the expected body", port);
  qx_test::write_file(pkg_file("bad"), "old");
  EXPECT_EQ(install(mismatch).reason, "QUP00012 Unable to download file bad");
  EXPECT_EQ(qx_test::read_file(pkg_file("bad")), "old");
  EXPECT_FALSE(fs::exists(pkg_file("bad.tmp")));

  // Digest texts that are not 40 hexadecimal digits fail without a request;
  // that failure is only logged, so the reason is empty.
  size_t before = requested().size();
  for (std::string sha1 : {std::string(39, 'a'), std::string(42, 'a'), std::string(39, 'a') + "g"}) {
    // Resetting health before each pass makes an empty reason show that this failure added no
    // health item at all.
    qel_health_reset();
    component_proto::component_info info2 = package(port);
    info2.mutable_file()->set_sha1(sha1);
    // Removing main.bin keeps an earlier copy from being accepted as already in place.
    fs::remove(pkg_file("main.bin"));
    Answer b = install(info2);
    EXPECT_EQ(b.status, 500) << sha1;
    EXPECT_EQ(b.reason, "") << sha1;
  }
  EXPECT_EQ(requested().size(), before);

  // No sources and no file in place.
  component_proto::component_info none = package(port);
  // The loop's last pass removed main.bin, so nothing is in place and nothing can be fetched.
  none.mutable_file()->clear_sources();
  EXPECT_EQ(install(none).reason, "QUP00012 Unable to download file main.bin");
}

TEST_F(Install, FilesInPlaceWithTheirDigestAreNotFetchedAgain) {
  int port = serve({{"/files/main.bin", "main body"}, {"/files/o1", "one"}});
  component_proto::component_info info = package(port);
  file(info.add_other_files(), "o1", "one", port);
  // No success code is added, and the command fails anyway, so the files stay for the checks
  // below.
  info.mutable_install_command()->Add()->set_command_line("/bin/false");  // fails: the files stay
  fs::create_directories(base + "/updates/pkg");
  qx_test::write_file(pkg_file("main.bin"), "main body");
  qx_test::write_file(pkg_file("o1"), "stale");
  EXPECT_EQ(install(info).status, 500);
  // main.bin already matches its digest and is skipped. o1's stale content does not match, so o1
  // is fetched and replaced with "one".
  EXPECT_EQ(requested(), std::vector<std::string>{"/files/o1"});
  EXPECT_EQ(qx_test::read_file(pkg_file("o1")), "one");
}

TEST_F(Install, InstalledVersionRules) {
  int port = serve({{"/files/main.bin", "main body"}});
  struct Case {
    std::string installed;  // what the version command prints
    const char* required;
    int strict;  // -1 absent
    bool present;
  } cases[] = {
      {"1.10", "1.9", -1, true},  {"1.2", "1.2.1", -1, false}, {"1.2\n", "1.2", 1, false},
      {"1.2\n", "1.2", -1, true}, {"1.2", "1.2", 1, true},     {"2.0", "1.0", 1, false},
      {"", "1.0", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed + " " + c.required);
    fs::remove(ran);
    component_proto::component_info info = package(port);
    info.set_version(c.required);
    qx_test::write_file(marker, c.installed);
    add(info.mutable_install_command(), "install", 0);
    // Every case answers 200: either nothing to do, or the install succeeded.
    EXPECT_EQ(install(info, c.strict).status, 200);
    EXPECT_EQ(ran_log(), c.present ? "" : "install\n");
  }
  // Without version commands the version is unknown: installed again.
  fs::remove(ran);
  component_proto::component_info info = package(port);
  info.clear_version_command();
  add(info.mutable_install_command(), "install", 0);
  EXPECT_EQ(install(info).status, 200);
  EXPECT_EQ(ran_log(), "install\n");
}

TEST_F(Install, VersionKnownOnlyAfterTheDownload) {
  // The version command reads a file of the package itself.
  int port = serve({{"/files/main.bin", "1.2"}});
  component_proto::component_info info = package(port);
  info.mutable_file()->set_sha1(sha1_hex("1.2"));
  info.mutable_version_command(0)->set_command_line("/bin/sh -c 'cat " + pkg_file("main.bin") + "'");
  add(info.mutable_install_command(), "install", 0);
  EXPECT_EQ(install(info).status, 200);
  // The version is checked again after the download: the fetched main.bin reads "1.2", which
  // equals the required version, so install never runs and the file is removed.
  EXPECT_EQ(ran_log(), "");
  EXPECT_EQ(requested(), std::vector<std::string>{"/files/main.bin"});
  EXPECT_FALSE(fs::exists(pkg_file("main.bin")));
}

TEST_F(Install, RefusedNamesTouchNoFile) {
  int port = serve({{"/files/main.bin", "main body"}});
  struct Case {
    const char* component;
    const char* file;
    const char* bad;
  } cases[] = {
      {"..", "main.bin", ".."},        {"../pkg", "main.bin", "../pkg"},  {"a/b", "main.bin", "a/b"},
      {"C:pkg", "main.bin", "C:pkg"},  {"pkg", "../main.bin", "../main.bin"},
      {"pkg", "x\\y", "x\\y"},         {"pkg", "main.bin:ads", "main.bin:ads"},
      {"pkg", ".", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    component_proto::component_info info = package(port);
    info.set_name(c.component);
    info.mutable_file()->set_name(c.file);
    add(info.mutable_install_command(), "install", 0);
    Answer a = install(info);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.reason, std::string("QUP00035 Refusing component ") + c.component + ": '" + c.bad +
                            "' is not a plain file name");
  }
  EXPECT_TRUE(requested().empty());
  EXPECT_EQ(ran_log(), "");
  // Refusal happens before any folder is made: not even base/updates exists.
  EXPECT_FALSE(fs::exists(base + "/updates"));
}

TEST_F(Install, TemporaryFilesOfKilledDownloadsGoWithThePackageFiles) {
  // A killed updater leaves its temporary files; the package's removal
  // (here: it turns out to be installed) takes them along.
  int port = serve({{"/files/main.bin", "main body"}});
  component_proto::component_info info = package(port);
  file(info.add_other_files(), "o1", "one", port);
  // The marker reads 1.2, so the package counts as installed and only the removal of its files
  // runs.
  qx_test::write_file(marker, "1.2");
  fs::create_directories(base + "/updates/pkg");
  for (const char* f : {"main.bin", "main.bin..tmp", "o1..tmp", "unrelated.tmp"}) qx_test::write_file(pkg_file(f), "x");
  EXPECT_EQ(install(info).status, 200);
  for (const char* f : {"main.bin", "main.bin..tmp", "o1..tmp"}) EXPECT_FALSE(fs::exists(pkg_file(f))) << f;
  EXPECT_TRUE(fs::exists(pkg_file("unrelated.tmp"))) << "not a file of this package";
}

TEST_F(Install, FileNamedLikeAnotherFilesTemporaryNameIsKept) {
  // "lib.tmp" first, then "lib": the download of "lib" must not go through
  // the package's own "lib.tmp".
  int port = serve({{"/files/lib.tmp", "A"}, {"/files/lib", "B"}});
  component_proto::component_info info = package(port);
  info.mutable_file()->Clear();
  file(info.mutable_file(), "lib.tmp", "A", port);
  file(info.add_other_files(), "lib", "B", port);
  component_proto::component_command* c = info.add_install_command();
  c->set_command_line("/bin/sh -c 'cat lib.tmp lib > " + ran + "'");
  c->add_success_codes(0);
  EXPECT_EQ(install(info).status, 200);
  // "AB" proves that "lib" was downloaded without overwriting the package's own "lib.tmp" file.
  EXPECT_EQ(ran_log(), "AB");
}

TEST_F(Install, SourcesWithoutHttpsSchemaAreFetchedOverHttp) {
  int port = serve({{"/files/main.bin", "main body"}});
  component_proto::component_info info = package(port);
  // A schema number outside the enum reads as no schema.
  transport::uri* src = info.mutable_file()->mutable_sources(0);
  // Field 1 of the uri is written raw, and serializing and parsing again moves it into unknown
  // fields. The schema therefore reads as unset, and the file is still fetched over plain HTTP.
  src->GetReflection()->MutableUnknownFields(src)->AddVarint(1, 7);
  std::string wire = info.SerializeAsString();
  ASSERT_TRUE(info.ParseFromString(wire));
  EXPECT_FALSE(info.file().sources(0).has_schema());
  add(info.mutable_install_command(), "install", 0);
  EXPECT_EQ(install(info).status, 200);
  EXPECT_EQ(requested(), std::vector<std::string>{"/files/main.bin"});
}

TEST_F(Install, FilesInUseAreDeletedAtTheNextRestart) {
  int port = serve({{"/files/main.bin", "main body"}});
  component_proto::component_info info = package(port);
  file(info.add_other_files(), "running", "x", port);
  // Because the package counts as installed from the marker, nothing is fetched, even though
  // main.bin's content does not match its digest.
  qx_test::write_file(marker, "1.2");  // installed: the files are only removed
  fs::create_directories(base + "/updates/pkg");
  qx_test::write_file(pkg_file("main.bin"), "left over");
  // A copy of sleep, run by the child, puts "running" in use while the package files are removed.
  fs::copy_file("/bin/sleep", pkg_file("running"));
  pid_t child = fork();
  if (child == 0) {
    execl(pkg_file("running").c_str(), "running", "30", (char*) nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Until the child runs the file; a loaded machine can take a while to exec.
  qx_test::wait_until([&] { return plat_file_in_use(pkg_file("running").c_str()); }, 10000);
  ASSERT_TRUE(plat_file_in_use(pkg_file("running").c_str())) << "the child never ran the file";
  EXPECT_EQ(install(info).status, 200);
  // The child is killed and reaped before the checks, so no process outlives the test.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(fs::exists(pkg_file("main.bin")));
  EXPECT_TRUE(fs::exists(pkg_file("running")));
  plat_hkey key;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, PLAT_PENDING_RENAME_KEY, PLAT_KEY_READ, &key), 0u);
  char list[1024];
  uint32_t type = 0, size = sizeof list;
  ASSERT_EQ(plat_reg_query_value(key, PLAT_PENDING_RENAME_VALUE, &type, list, &size), 0u);
  plat_reg_close_key(key);
  // The file in use stays on disk and is queued instead. The value is its path followed by three
  // NUL bytes: the path's terminator, an empty second string, and the end of the list.
  EXPECT_EQ(std::string(list, size), pkg_file("running") + std::string("\0\0\0", 3));
  EXPECT_TRUE(requested().empty());
}

TEST_F(Install, ExecutableComponentIsLeftAsItsUpdatedFile) {
  // Started directly because executable() reads server->port().
  server = qx_http_test::start_server(root.path(), "files", R"({"default": {"body": "MZ exe"}})");
  ASSERT_TRUE(server->ready());
  fake_program("qx-kelmohost.exe", "2.26.0");
  // The source says plain HTTP: the digest guards the file.
  component_proto::component_info info = executable("2.26", "ignored.exe", "MZ exe", transport::http);
  component_proto::component_file* f = info.mutable_file();
  add(info.mutable_install_command(), "never", 0);
  // Not strict: 2.26.0 is not older than 2.26, nothing to do.
  EXPECT_EQ(install(info, 0).status, 200);
  EXPECT_TRUE(requested().empty());
  // Strict by default for an executable: the texts differ.
  EXPECT_EQ(install(info).status, 200);
  EXPECT_EQ(requested(), std::vector<std::string>{"/exe/kelmohost"});
  EXPECT_EQ(qx_test::read_file(base + "/qx-kelmohost.exe.updated"), "MZ exe");
  EXPECT_EQ(ran_log(), "");
  // A digest mismatch keeps the file as it was.
  f->set_sha1(sha1_hex("other"));
  // The prepared "kept" content shows that a mismatched download leaves the existing .updated file
  // untouched.
  qx_test::write_file(base + "/qx-kelmohost.exe.updated", "kept");
  EXPECT_EQ(install(info).reason, "QUP00012 Unable to download file ignored.exe");
  EXPECT_EQ(qx_test::read_file(base + "/qx-kelmohost.exe.updated"), "kept");
}

TEST_F(Install, ExecutableComponentOverHttpsIsGuardedByItsDigest) {
  // With a digest the server's certificate is not what makes the file
  // trusted: a server of an unknown CA delivers, a wrong body does not.
  std::string certs = root.file("certs");
  ASSERT_TRUE(qx_http_test::make_certs(certs));
  // The configured CA did not sign the server certificate, yet the download over https succeeds
  // because the digest matches.
  s.ca_cert_path = qel_xstrdup((certs + "/other-ca.pem").c_str());
  server = qx_http_test::start_server(root.path(), "files", R"({"default": {"body": "MZ tls"}})",
                                      {"--cert", certs + "/server.pem", "--key", certs + "/server.key"});
  ASSERT_TRUE(server->ready());
  component_proto::component_info info = executable("2.27", "kelmohost.exe", "MZ tls", transport::https);
  component_proto::component_file* f = info.mutable_file();
  EXPECT_EQ(install(info).status, 200);
  EXPECT_EQ(qx_test::read_file(base + "/qx-kelmohost.exe.updated"), "MZ tls");
  f->set_sha1(sha1_hex("MZ other"));
  // A digest mismatch answers 500 and keeps the earlier .updated file. Both installs did GET the
  // file, so two requests appear.
  EXPECT_EQ(install(info).status, 500);
  EXPECT_EQ(qx_test::read_file(base + "/qx-kelmohost.exe.updated"), "MZ tls");
  EXPECT_EQ(requested().size(), 2u);
}

}  // namespace
