// Shared by the cloud metadata and identity document tests: a settings
// record on a machine of its own with the library's locks made as the
// programs make them (so that a locking fault in detection shows here),
// fake metadata services from tests/peers/metadata_server.py on 127.0.0.x
// ports, and the library's metadata endpoint pointed at them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libqel/unreachable.h"
#include "libqel/cloud.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_system.h"
#include "tests/unit/support/http_test.h"
#include "tests/unit/support/peer.h"
#include "tests/unit/test_config_fixture.h"

class CloudTest : public SettingsTest {
 public:
  int port = 0;  // the port every metadata service of the test uses
  std::vector<std::unique_ptr<qx_test::Peer>> peers;
  struct {
    std::string host;
    int32_t connect_ms, transfer_ms;
  } endpoint_;  // what point_at was last given

  void SetUp() override {
    SettingsTest::SetUp();
    wnq_system_reset_state();  // SetUp again inside a test: a fresh machine
    ASSERT_TRUE(wnq_system_init());
    qx_test::require_test_netns();
    ASSERT_TRUE(qel_socket_init());
    s.use_https = 0;
    // No adapter with a DHCP server unless a test says so.
    std::filesystem::create_directories(root->file("net"));
    qx_test::write_file(root->file("net/adapters"), "adapter lo up\ninet 127.0.0.1/8\n");
    port = qx_test::free_port();
    point_at("127.0.0.1");
    unsetenv("ECS_CONTAINER_METADATA_URI_V4");
    unsetenv("ECS_CONTAINER_METADATA_URI");
  }
  void TearDown() override {
    peers.clear();
    qel_cloud_set_test_endpoint(nullptr);
    qel_host_forget_cloudstack_dhcp();
    qel_unreachable_end();
    unsetenv("ECS_CONTAINER_METADATA_URI_V4");
    unsetenv("ECS_CONTAINER_METADATA_URI");
    SettingsTest::TearDown();
    wnq_system_reset_state();
  }

  // The instance metadata address becomes host:port.
  void point_at(const char* host, int32_t connect_ms = 0, int32_t transfer_ms = 0) {
    endpoint_ = {host, connect_ms, transfer_ms};
    set_endpoint();
  }
  void set_endpoint() {
    qel_cloud_test_endpoint e = {endpoint_.host.c_str(), (uint16_t)port, endpoint_.connect_ms,
                                 endpoint_.transfer_ms};
    qel_cloud_set_test_endpoint(&e);
  }

  // A fake service on host:port playing fixture (JSON); its log is name.log.
  // The first one picks the port itself (a port chosen beforehand could be
  // taken by then) and the endpoint follows it, unless it is to come up on
  // the port the endpoint has; the others share it.
  void serve(const std::string& name, const std::string& fixture, const std::string& host = "127.0.0.1",
             bool same_port = false) {
    std::string path = root->file(name + ".json");
    qx_test::write_file(path, fixture);
    bool first = peers.empty() && !same_port;
    peers.push_back(std::make_unique<qx_test::Peer>(qx_test::python_peer(
        qx_http_test::peers_dir(), "metadata_server.py",
        {"--fixture", path, "--log", root->file(name + ".log"), "--host", host, "--port",
         first ? "0" : std::to_string(port)})));
    ASSERT_TRUE(peers.back()->ready()) << "metadata server " << name << " did not start";
    if (!first) return;
    port = peers.back()->port();
    set_endpoint();
  }

  std::vector<std::string> requests(const std::string& name) const {
    return qx_test::read_lines(root->file(name + ".log"));
  }
};
