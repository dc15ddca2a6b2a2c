// The container inventory driver with a fake `docker` first on PATH (it
// logs its arguments and prints canned records) and the fake CRI runtime:
// the Docker records, labels, ports and addresses, the skipped containers,
// the fallback from a failing runtime; and the shared label, port-mapping
// and token helpers on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libqel/cri.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/host_addr.h"
#include "libqel/json.h"
#include "libqel/socket.h"
#include "tests/unit/test_cri_support.h"

namespace {

using cri_test::dict_text;
using cri_test::get;
using cri_test::LogCapture;
using cri_test::text_of;

const char kFakeDocker[] = R"PY(#!/usr/bin/python3
import json, os, sys
d = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docker")
args = sys.argv[1:]
with open(os.path.join(d, "calls.log"), "a") as f:
    f.write(json.dumps(args) + "\n")
fmt = [a for a in args if a.startswith("--format=")]
name = "ps" if "ps" in args else ("containers" if fmt and "{{.State.Pid}}" in fmt[0] else "images")
path = os.path.join(d, name)
if os.path.exists(path + ".out"):
    with open(path + ".out", "rb") as f:
        sys.stdout.buffer.write(f.read())
sys.exit(int(open(path + ".rc").read()) if os.path.exists(path + ".rc") else 0)
)PY";

// Joins fields with the template's separators.
std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() && &f == fields.begin() ? "" : "\x1f") + f;
  return out + "\x1d\n";
}
std::string items(std::initializer_list<std::string> list) {
  std::string out;
  for (const auto& i : list) out += i + "\x1c";
  return out;
}
std::string pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  std::string out;
  for (const auto& [k, v] : list) out += k + "\x1c" + v + "\x1e";
  return out;
}

class Docker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_socket_init());
    qel_container_reset_cri_api();
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    std::filesystem::create_directories(root.file("bin"));
    std::filesystem::create_directories(root.file("docker"));
    std::filesystem::create_directories(root.file("run/containerd"));
    qx_test::write_file(root.file("bin/docker"), kFakeDocker);
    chmod(root.file("bin/docker").c_str(), 0755);
    setenv("PATH", (root.file("bin") + ":/usr/bin:/bin").c_str(), 1);
    qel_host_addr_lists_bind(&lists, bufs);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    qel_container_reset_cri_api();
    for (auto& b : bufs) qel_buffer_free(&b);
  }
  void docker_says(const char* name, const std::string& out, int rc = 0) {
    qx_test::write_file(root.file(std::string("docker/") + name + ".out"), out);
    qx_test::write_file(root.file(std::string("docker/") + name + ".rc"), std::to_string(rc));
  }
  std::vector<std::string> calls() { return qx_test::read_lines(root.file("docker/calls.log")); }
  std::string list_text(int index) {
    return std::string((const char*) bufs[index].data, bufs[index].length);
  }
  qx_test::TempRoot root;
  qx_http_test::Settings settings;
  std::string old_path_;
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
};

TEST_F(Docker, NoRuntimeAndNoDockerWritesNothing) {
  LogCapture log(root);
  setenv("PATH", root.file("nothing-here").c_str(), 1);
  qel_dict::dict metadata;
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(metadata.elem_size(), 0);
  EXPECT_EQ(log.lines_with({"QEL02207T", "docker not found, exit status 0xffffffff"}).size(), 1u)
      << log.text();
}

TEST_F(Docker, FailingOrEmptyDockerWritesNothing) {
  qel_dict::dict metadata;
  docker_says("ps", "", 1);
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(metadata.elem_size(), 0);
  docker_says("ps", "\n\r\n", 0);
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(metadata.elem_size(), 0);
  auto c = calls();
  ASSERT_EQ(c.size(), 2u) << "no inspect without containers";
  EXPECT_EQ(c[0], R"(["--log-level=fatal", "ps", "-q", "--no-trunc"])");
}

TEST_F(Docker, ContainersAndImagesFromInspectRecords) {
  LogCapture log(root);
  docker_says("ps", "c1id\nc2id\r\n\nc3id\nc4id\n");
  docker_says("containers",
              rec({"100", "c1id", "/web", "web-host", "2024-01-01T00:00:00Z", "sha256:img1", "bridge",
                   items({"nginx", "-g", "daemon off;"}),
                   items({"seccomp=unconfined", "apparmor=x", "seccomp=unconfined"}),
                   "80/tcp/0.0.0.0/8080,443/tcp//,", "172.17.0.2/16,fe80::2/64,",
                   pairs({{"io.kubernetes.container.name", "web"},
                          {"com.amazonaws.ecs.container-name", "ecs-web"},
                          {"com.amazonaws.ecs.task-definition-version", "3"},
                          {"io.kubernetes.container.name", "again"},
                          {"io.kubernetes.container.ports", "[{\"containerPort\": 9}]"},
                          {"tier", "front"}})}) +
                  rec({"0", "c2id", "/gone", "", "", "sha256:img9", "", "", "", "", "", ""}) +
                  rec({"300", "c3id", "/side", "", "", "sha256:img1", "none", "", "", "", "", ""}) +
                  rec({"400", "c4id", "/k", "", "", "sha256:img2", "host", "", "", "", "",
                       pairs({{"io.kubernetes.container.ports",
                               "[{\"containerPort\":8080,\"hostIP\":\"1.2.3.4\",\"hostPort\":80,"
                               "\"protocol\":\"UDP\"}]"},
                              {"com.amazonaws.ecs.cluster", ""}})}));
  docker_says("images",
              rec({"sha256:img1", "", "2023-05-01T00:00:00Z", "24.0.5", "", "142000000",
                   items({"nginx", "-g", "daemon off;"}), items({"/docker-entrypoint.sh"}),
                   items({"nginx:1.25", "nginx:latest", "nginx:1.25"}), items({"nginx@sha256:abc"}),
                   items({"sha256:l1", "sha256:l2"}),
                   pairs({{"maintainer", "NGINX"}, {"version", "1.25"}})}) +
                  rec({"sha256:img2", "", "", "", "", "5", "", "", "", "", ""}));
  qel_dict::dict metadata;
  qel_container_get_local_metadata(&metadata, &lists);
  ASSERT_EQ(metadata.elem_size(), 1);
  EXPECT_EQ(
      dict_text(get(metadata, "container_metadata")->dict()),
      "{containers:["
      "{command:[\"nginx\",\"-g\",\"daemon off;\"],created:\"2024-01-01T00:00:00Z\","
      "ecs_container_name:\"ecs-web\",ecs_task_def_version:3,id:\"c1id\",image:\"sha256:img1\","
      "kubernetes_container_name:\"web\","
      "labels:{io.kubernetes.container.ports:\"[{\"containerPort\": 9}]\",tier:\"front\"},"
      "local_hostname:\"web-host\",local_ipv4:[\"172.17.0.2\"],local_ipv6:[\"fe80::2\"],"
      "name:\"/web\",network_mode:\"bridge\",orchestrator_type:\"eks\",pid:100,"
      "port_mapping:[{container_port:80,external_ip:\"0.0.0.0\",external_port:8080,protocol:\"tcp\"},"
      "{container_port:443,protocol:\"tcp\"}],security_opt:[\"apparmor=x\",\"seccomp=unconfined\"]},"
      "{id:\"c3id\",image:\"sha256:img1\",name:\"/side\",network_mode:\"none\","
      "orchestrator_type:\"docker\",pid:300},"
      "{id:\"c4id\",image:\"sha256:img2\",labels:{io.kubernetes.container.ports:"
      "\"[{\"containerPort\":8080,\"hostIP\":\"1.2.3.4\",\"hostPort\":80,\"protocol\":\"UDP\"}]\"},"
      "name:\"/k\",network_mode:\"host\",orchestrator_type:\"docker\",pid:400,"
      "port_mapping:[{container_port:8080,external_ip:\"1.2.3.4\",external_port:80,protocol:\"udp\"}]}],"
      "images:["
      "{command:[\"nginx\",\"-g\",\"daemon off;\"],created:\"2023-05-01T00:00:00Z\","
      "docker_version:\"24.0.5\",entry_point:[\"/docker-entrypoint.sh\"],id:\"sha256:img1\","
      "labels:{maintainer:\"NGINX\",version:\"1.25\"},layers:[\"sha256:l1\",\"sha256:l2\"],"
      "repo_digests:[\"nginx@sha256:abc\"],repo_tags:[\"nginx:1.25\",\"nginx:latest\"],size:142000000},"
      "{id:\"sha256:img2\",size:5}],"
      "runtime_name:\"docker\"}");
  EXPECT_TRUE(log.has("   DUP  'kubernetes_container_name': IGNORED"));
  EXPECT_EQ(log.lines_with({"QEL02212", "Container is no longer running"}).size(), 1u);
  // The container addresses reach the host lists with their networks.
  EXPECT_EQ(list_text(QEL_HOST_LOCAL_IPV4), "172.17.0.2\n");
  EXPECT_EQ(list_text(QEL_HOST_LOCAL_IPV4_NET), "172.17.0.0/16\n");
  EXPECT_EQ(list_text(QEL_HOST_LOCAL_IPV6_NET), "fe80::/64\n");
  // One inspect of the containers, one of the distinct images of the
  // reported containers in first-seen order.
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_NE(c[1].find(R"(["--log-level=fatal", "inspect", "--format={{.State.Pid}}\u001f{{.Id}})"),
            std::string::npos) << c[1];
  EXPECT_NE(c[1].find(R"(", "c1id", "c2id", "c3id", "c4id"])"), std::string::npos) << c[1];
  EXPECT_NE(c[2].find(R"(["--log-level=fatal", "inspect", "--format={{.Id}}\u001f)"), std::string::npos)
      << c[2];
  EXPECT_NE(c[2].find(R"(", "sha256:img1", "sha256:img2"])"), std::string::npos) << c[2];
}

// Every container stopped before the inspect: an empty list, no images.
TEST_F(Docker, StoppedContainersLeaveAnEmptyList) {
  docker_says("ps", "c2id\n");
  docker_says("containers", rec({"0", "c2id", "", "", "", "", "", "", "", "", "", ""}));
  qel_dict::dict metadata;
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(metadata, "container_metadata"), "{containers:[],runtime_name:\"docker\"}");
  EXPECT_EQ(calls().size(), 2u);
}

// Output cut at the capture limit: the record without its end is dropped.
TEST_F(Docker, CutRecordIsNotReported) {
  docker_says("ps", "c1id\nc5id\n");
  docker_says("containers", rec({"100", "c1id", "", "", "", "", "", "", "", "", "", ""}) +
                                "200\x1f" "c5id\x1f/cut");
  qel_dict::dict metadata;
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(metadata, "container_metadata"),
            "{containers:[{id:\"c1id\",orchestrator_type:\"docker\",pid:100}],runtime_name:\"docker\"}");
}

TEST_F(Docker, FailedInspectIsLogged) {
  LogCapture log(root);
  docker_says("ps", "c1id\n");
  docker_says("containers", "", 1);
  qel_dict::dict metadata;
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(metadata, "container_metadata"), "{runtime_name:\"docker\"}");
  EXPECT_EQ(log.lines_with({"QEL02211E", "Unable to get docker container info"}).size(), 1u);
}

// A runtime that answers is used and Docker never runs; one whose listing
// fails is tried twice, then Docker takes over.
TEST_F(Docker, RuntimeFirstThenDockerAfterTwoFailures) {
  std::string socket = root.file("run/containerd/containerd.sock");
  {
    auto rt = cri_test::start_runtime(root, socket, R"({"version": {"runtimeName": "containerd"},
        "containers": [{"id": "k1", "podSandboxId": "", "imageRef": "r1"}],
        "container_status": {"k1": {"status": {"id": "k1", "state": "CONTAINER_RUNNING"},
                                    "info": {"info": "{\"pid\": 5}"}}},
        "image_status": {"r1": {"image": {"id": "i1"}}}})");
    ASSERT_TRUE(rt->ready());
    qel_dict::dict metadata;
    qel_container_get_local_metadata(&metadata, &lists);
    EXPECT_EQ(text_of(get(metadata, "container_metadata")->dict(), "runtime_name"), "\"containerd\"");
    EXPECT_TRUE(calls().empty());
  }
  qel_container_reset_cri_api();
  LogCapture log(root);
  auto rt = cri_test::start_runtime(root, socket, R"({"version": {"runtimeName": "containerd"},
      "errors": {"ListContainers": [13, "broken"]}})", false, "failing");
  ASSERT_TRUE(rt->ready());
  docker_says("ps", "");
  qel_dict::dict metadata;
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(log.lines_with({"QEL02240W", "CRI API detected but gRPC failed"}).size(), 2u);
  EXPECT_EQ(calls().size(), 1u) << "then docker ps";
}

TEST(ContainerHelpers, PortMappingDocuments) {
  struct Case {
    const char* json;
    bool appended;
    const char* text;
  } cases[] = {
      {R"([{"containerPort": 80}])", true, "[{container_port:80,protocol:\"tcp\"}]"},
      {R"([{"containerPort": 1, "protocol": 0}, {"containerPort": 2, "protocol": 1},
           {"containerPort": 3, "protocol": 2}, {"containerPort": 4, "protocol": 3},
           {"containerPort": 5, "protocol": "SCTP"}, {"containerPort": 6, "protocol": true}])",
       true,
       "[{container_port:1,protocol:\"tcp\"},{container_port:2,protocol:\"udp\"},"
       "{container_port:3,protocol:\"sctp\"},{container_port:4},{container_port:5,protocol:\"sctp\"},"
       "{container_port:6}]"},
      {R"([{"containerPort": 8, "hostIP": 5, "hostPort": "80"}, {"containerPort": 8, "hostIP": 5, "hostPort": "80"}])",
       true, "[{container_port:8,protocol:\"tcp\"}]"},
      {R"([{"containerPort": "80"}, 7, {"containerPort": 1e2}])", false, "missing"},
      {R"({"containerPort": 80})", false, "missing"},
      {"not json", false, "missing"},
  };
  for (const auto& c : cases) {
    json_t* doc = qel_json_load(c.json, false);
    qel_dict::dict d;
    EXPECT_EQ(qel_container_add_port_mappings(doc, "containerPort", "hostIP", "hostPort", &d),
              c.appended)
        << c.json;
    EXPECT_EQ(text_of(d, "port_mapping"), c.text) << c.json;
    qel_json_release(&doc);
  }
}

TEST(ContainerHelpers, TokensAndFirstLines) {
  char text[] = "a\x1f\x1f" "b\x1f";
  char* pos = nullptr;
  std::vector<std::string> pieces;
  for (char* p = qel_container_next_token(text, &pos, '\x1f'); p;
       p = qel_container_next_token(nullptr, &pos, '\x1f'))
    pieces.push_back(p);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b"}));
  struct Case {
    const char* in;
    bool ok;
    const char* line;
  } cases[] = {{"\r\n\nabc\r\ndef", true, "abc"}, {"abc", true, "abc"}, {"\r\n", false, ""}, {"", false, ""}};
  for (const auto& c : cases) {
    const char* p = c.in;
    size_t len = strlen(c.in);
    EXPECT_EQ(qel_container_first_line(&p, &len), c.ok) << c.in;
    EXPECT_EQ(std::string(p, len), c.line);
  }
}

}  // namespace
