// The container inventory driver with a fake `docker` first on PATH (it
// logs its arguments and prints canned records) and the fake CRI runtime:
// the Docker records, labels, ports and addresses, the skipped containers,
// the fallback from a failing runtime; and the shared label, port-mapping
// and token helpers on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <jansson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libqel/command.h"
#include "libqel/cri.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/docker_priv.h"
#include "libqel/host_addr.h"
#include "libqel/json.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_process.h"
#include "tests/unit/test_cri_support.h"

namespace {

using cri_test::dict_text;
using cri_test::get;
using cri_test::LogCapture;
using cri_test::text_of;

const char kFakeDocker[] = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys
d = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docker")
args = sys.argv[1:]
with open(os.path.join(d, "calls.log"), "a") as f:
    f.write(json.dumps(args) + "\n")
fmt = [a for a in args if a.startswith("--format=")]
name = "ps" if "ps" in args else ("containers" if fmt and "State" in fmt[0] else "images")
path = os.path.join(d, name)
if fmt and os.path.exists(path + ".json"):
    # Inspect documents: the named objects rendered by Go's text/template.
    # Like the real command line: the records of the objects found, then
    # exit status 1 when any was not.
    objects = {o["Id"]: o for o in json.load(open(path + ".json"))}
    ids = args[args.index(fmt[0]) + 1:]
    # A slow host: a run naming more than "most" names of a "slow" file
    # ("most printed") is cut short at the time limit after the records of
    # its first "printed" names; exit status 124 stands for the cut.
    slow = os.path.join(d, "slow")
    most, printed = map(int, open(slow).read().split()) if os.path.exists(slow) else (len(ids), 0)
    cut = len(ids) > most
    with open(path + ".selected.json", "w") as f:
        json.dump([objects[i] for i in (ids[:printed] if cut else ids) if i in objects], f)
    render = open(os.path.join(d, "render")).read()
    r = subprocess.run([render, fmt[0][len("--format="):], path + ".selected.json"],
                       stdout=subprocess.PIPE)
    sys.stdout.buffer.write(r.stdout)
    if cut:
        sys.exit(124)
    missing = [i for i in ids if i not in objects]
    for i in missing:
        sys.stderr.write("Error: No such object: %s\n" % i)
    sys.exit(r.returncode or (1 if missing else 0))
if os.path.exists(path + ".out"):
    with open(path + ".out", "rb") as f:
        sys.stdout.buffer.write(f.read())
sys.exit(int(open(path + ".rc").read()) if os.path.exists(path + ".rc") else 0)
)PY";

// Go's text/template as the docker command line runs an inspect template
// (tests/go): built once per test run by ctest, else here.
std::string render_template() {
  static const std::string path = qx_test::helper_path("render_template");
  if (!std::filesystem::exists(path)) {
    std::string cmd = std::string(QX_SOURCE_DIR) + "/tests/go/build " + path;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  return path;
}

std::string fixture(const char* name) {
  return qx_test::read_file(std::string(QX_SOURCE_DIR) + "/tests/unit/fixtures/docker/" + name);
}

// A text as the templates print it (printf "%q"; ASCII is enough here).
std::string q(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    char esc[8];
    if (c == '"' || c == '\\') out += std::string("\\") + (char) c;
    else if (c < 0x20 || c == 0x7f) out += (snprintf(esc, sizeof esc, "\\x%02x", c), esc);
    else out += (char) c;
  }
  return out + "\"";
}

// Joins fields with the template's separators; the fields at the quoted
// positions are texts.
std::string rec(std::initializer_list<std::string> fields, int first_text, int last_text) {
  std::string out;
  int i = 0;
  for (const auto& f : fields) {
    if (i) out += "\x1f";
    out += i >= first_text && i <= last_text && !f.empty() ? q(f) : f;
    i++;
  }
  return out + "\x1d\n";
}
// Container records quote fields 2 to 7, image records 1 to 5.
std::string container_rec(std::initializer_list<std::string> fields) { return rec(fields, 1, 6); }
std::string image_rec(std::initializer_list<std::string> fields) { return rec(fields, 0, 4); }
std::string items(std::initializer_list<std::string> list) {
  std::string out;
  for (const auto& i : list) out += q(i) + "\x1c";
  return out;
}
std::string pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  std::string out;
  for (const auto& [k, v] : list) out += q(k) + "\x1c" + q(v) + "\x1e";
  return out;
}

class Docker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_socket_init());
    docker_forget_host();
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
    docker_set_runner(nullptr);
    docker_forget_host();
    setenv("PATH", old_path_.c_str(), 1);
    qel_container_reset_cri_api();
    for (auto& b : bufs) qel_buffer_free(&b);
  }
  void docker_says(const char* name, const std::string& out, int rc = 0) {
    qx_test::write_file(root.file(std::string("docker/") + name + ".out"), out);
    qx_test::write_file(root.file(std::string("docker/") + name + ".rc"), std::to_string(rc));
  }
  // Inspect answers from documents shaped like real `docker inspect`
  // output, rendered through the template engine.
  void docker_inspects(const char* name, const std::string& documents) {
    qx_test::write_file(root.file("docker/render"), render_template());
    qx_test::write_file(root.file(std::string("docker/") + name + ".json"), documents);
  }
  std::vector<std::string> calls() { return qx_test::read_lines(root.file("docker/calls.log")); }
  // n running containers with distinct ids, each with one of three images;
  // the ids in the order docker ps gives them.
  std::vector<std::string> many_containers(int n) {
    std::string ps, documents = "[";
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++) {
      char id[65];
      snprintf(id, sizeof id, "c%063x", i * 7919 + 1);  // never reads as a number
      ids.push_back(id);
      ps += ids.back() + "\n";
      documents += std::string(i ? "," : "") + "{\"Id\": \"" + id + "\", \"State\": {\"Pid\": " +
                   std::to_string(1000 + i) + "}, \"Image\": \"sha256:img" + std::to_string(i % 3) +
                   "\"}";
    }
    docker_says("ps", ps);
    docker_inspects("containers", documents + "]");
    docker_inspects("images", R"([{"Id": "sha256:img0"}, {"Id": "sha256:img1"}, {"Id": "sha256:img2"}])");
    return ids;
  }
  // A dictionary to collect into, on an arena as the host metadata record
  // the program collects into; it lives as long as the test.
  qel_dict::dict& record() {
    return *google::protobuf::Arena::CreateMessage<qel_dict::dict>(arena_.get());
  }
  std::string list_text(int index) {
    return std::string((const char*) bufs[index].data, bufs[index].length);
  }
  qx_test::TempRoot root;
  qx_http_test::Settings settings;
  std::string old_path_;
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  std::unique_ptr<google::protobuf::Arena> arena_ = qel_dict_new_arena();
};

TEST_F(Docker, NoRuntimeAndNoDockerWritesNothing) {
  LogCapture log(root);
  setenv("PATH", root.file("nothing-here").c_str(), 1);
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(metadata.elem_size(), 0);
  EXPECT_EQ(log.lines_with({"QEL02207T", "docker not found, exit status 0xffffffff"}).size(), 1u)
      << log.text();
}

TEST_F(Docker, FailingOrEmptyDockerWritesNothing) {
  qel_dict::dict& metadata = record();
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
              container_rec({"100", "c1id", "/web", "web-host", "2024-01-01T00:00:00Z", "sha256:img1", "bridge",
                   items({"nginx", "-g", "daemon off;"}),
                   items({"seccomp=unconfined", "apparmor=x", "seccomp=unconfined"}),
                   "80/tcp/0.0.0.0/8080,443/tcp//,", "172.17.0.2/16,fe80::2/64,",
                   pairs({{"io.kubernetes.container.name", "web"},
                          {"com.amazonaws.ecs.container-name", "ecs-web"},
                          {"com.amazonaws.ecs.task-definition-version", "3"},
                          {"io.kubernetes.container.name", "again"},
                          {"io.kubernetes.container.ports", "[{\"containerPort\": 9}]"},
                          {"tier", "front"}})}) +
                  container_rec({"0", "c2id", "/gone", "", "", "sha256:img9", "", "", "", "", "", ""}) +
                  container_rec({"300", "c3id", "/side", "", "", "sha256:img1", "none", "", "", "", "", ""}) +
                  container_rec({"400", "c4id", "/k", "", "", "sha256:img2", "host", "", "", "", "",
                       pairs({{"io.kubernetes.container.ports",
                               "[{\"containerPort\":8080,\"hostIP\":\"1.2.3.4\",\"hostPort\":80,"
                               "\"protocol\":\"UDP\"}]"},
                              {"com.amazonaws.ecs.cluster", ""}})}));
  docker_says("images",
              image_rec({"sha256:img1", "", "2023-05-01T00:00:00Z", "24.0.5", "", "142000000",
                   items({"nginx", "-g", "daemon off;"}), items({"/docker-entrypoint.sh"}),
                   items({"nginx:1.25", "nginx:latest", "nginx:1.25"}), items({"nginx@sha256:abc"}),
                   items({"sha256:l1", "sha256:l2"}),
                   pairs({{"maintainer", "NGINX"}, {"version", "1.25"}})}) +
                  image_rec({"sha256:img2", "", "", "", "", "5", "", "", "", "", ""}));
  qel_dict::dict& metadata = record();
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
  EXPECT_NE(c[1].find(R"(["--log-level=fatal", "inspect", "--format={{with index . \"State\"}})"
                      R"({{with index . \"Pid\"}}{{.}}{{end}}{{end}}\u001f{{with index . \"Id\"}})"),
            std::string::npos) << c[1];
  EXPECT_NE(c[1].find(R"(", "c1id", "c2id", "c3id", "c4id"])"), std::string::npos) << c[1];
  EXPECT_NE(c[2].find(R"(["--log-level=fatal", "inspect", )"
                      R"("--format={{with index . \"Id\"}}{{printf \"%q\" .}}{{end}}\u001f)"),
            std::string::npos) << c[2];
  EXPECT_NE(c[2].find(R"(", "sha256:img1", "sha256:img2"])"), std::string::npos) << c[2];
}

// Every container stopped before the inspect: an empty list, no images.
TEST_F(Docker, StoppedContainersLeaveAnEmptyList) {
  docker_says("ps", "c2id\n");
  docker_says("containers", container_rec({"0", "c2id", "", "", "", "", "", "", "", "", "", ""}));
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(metadata, "container_metadata"), "{containers:[],runtime_name:\"docker\"}");
  EXPECT_EQ(calls().size(), 2u);
}

// Output cut at the capture limit: the record without its end is dropped.
TEST_F(Docker, CutRecordIsNotReported) {
  docker_says("ps", "c1id\nc5id\n");
  docker_says("containers", container_rec({"100", "c1id", "", "", "", "", "", "", "", "", "", ""}) +
                                "200\x1f" "c5id\x1f/cut");
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(metadata, "container_metadata"),
            "{containers:[{id:\"c1id\",orchestrator_type:\"docker\",pid:100}],runtime_name:\"docker\"}");
}

// The templates as the docker command line runs them, over documents with
// and without "ExposedPorts", "Entrypoint", labels, ports, networks and the
// members that older or newer daemons leave out: no inspect fails.
TEST_F(Docker, TemplatesRenderEveryDocumentShape) {
  LogCapture log(root);
  docker_says("ps", "c1\nc2\nc3\n");
  docker_inspects("containers", fixture("containers.json"));
  docker_inspects("images", fixture("images.json"));
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_TRUE(log.lines_with({"QEL02211"}).empty()) << log.text();
  EXPECT_TRUE(log.lines_with({"QEL02222"}).empty()) << log.text();
  EXPECT_EQ(
      text_of(metadata, "container_metadata"),
      "{containers:["
      "{command:[\"/docker-entrypoint.sh\",\"nginx\",\"-g\",\"daemon off;\"],"
      "created:\"2024-03-01T10:00:00.123456789Z\",id:\"c1\",image:\"sha256:aa11\","
      "kubernetes_container_name:\"web\","
      "labels:{maintainer:\"NGINX Docker Maintainers <docker-maint@nginx.com>\"},"
      "local_hostname:\"c1host\",local_ipv4:[\"172.17.0.2\"],name:\"/web\",network_mode:\"default\","
      "orchestrator_type:\"kubernetes\",pid:4242,"
      "port_mapping:[{container_port:80,external_ip:\"0.0.0.0\",external_port:8080,protocol:\"tcp\"},"
      "{container_port:443,protocol:\"tcp\"}],security_opt:[\"label=disable\",\"seccomp=unconfined\"]},"
      "{command:[\"sleep\",\"infinity\"],created:\"2024-03-02T08:30:00Z\",id:\"c2\","
      "image:\"sha256:bb22\",local_hostname:\"c2host\",name:\"/plain\",network_mode:\"none\","
      "orchestrator_type:\"docker\",pid:5151},"
      "{command:[\"/app\"],created:\"2024-03-03T12:00:00Z\",ecs_task_def_version:3,id:\"c3\","
      "image:\"sha256:cc33\",labels:{tier:\"back\"},local_hostname:\"c3host\","
      "local_ipv4:[\"10.9.0.5\"],local_ipv6:[\"fd00:9::5\"],name:\"/newer\",network_mode:\"appnet\","
      "orchestrator_type:\"docker\",pid:6161,port_mapping:[{container_port:9000,protocol:\"udp\"}]}],"
      "images:["
      "{command:[\"nginx\",\"-g\",\"daemon off;\"],created:\"2024-02-14T00:00:00Z\","
      "docker_version:\"20.10.23\",entry_point:[\"/docker-entrypoint.sh\"],id:\"sha256:aa11\","
      "labels:{maintainer:\"NGINX Docker Maintainers <docker-maint@nginx.com>\"},"
      "layers:[\"sha256:l1\",\"sha256:l2\"],repo_digests:[\"nginx@sha256:0d17\"],"
      "repo_tags:[\"nginx:1.25\",\"nginx:latest\"],size:187000000},"
      "{command:[\"sh\"],created:\"2023-07-18T23:19:33.655005962Z\",docker_version:\"20.10.23\","
      "id:\"sha256:bb22\",layers:[\"sha256:l3\"],repo_tags:[\"busybox:latest\"],size:4261550},"
      "{created:\"2024-01-05T00:00:00Z\",entry_point:[\"/app\"],id:\"sha256:cc33\","
      "labels:{org.opencontainers.image.version:2},repo_digests:[\"registry.example/app@sha256:77\"],"
      "size:9000}],"
      "runtime_name:\"docker\"}");
  // A prefix length of 0 adds no network; both IPv4 entries of c1 arrive.
  EXPECT_EQ(list_text(QEL_HOST_LOCAL_IPV4), "172.17.0.2\n172.17.0.2\n10.9.0.5\n");
  EXPECT_EQ(list_text(QEL_HOST_LOCAL_IPV4_NET), "172.17.0.0/16\n172.17.0.0/16\n10.9.0.0/24\n");
  EXPECT_EQ(list_text(QEL_HOST_LOCAL_IPV6_NET), "fd00:9::/64\n");
}

// Separator bytes inside a label value or a command argument stay inside
// that value: they start no record and no field. A value with a line end
// is taken as its first line.
TEST_F(Docker, SeparatorsInValuesForgeNothing) {
  docker_says("ps", "c4\n");
  docker_inspects("containers", fixture("forged.json"));
  docker_inspects("images", fixture("images.json"));
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(get(metadata, "container_metadata")->dict(), "containers"),
            "[{command:[\"/bin/sh\",\"-c\",\"x\x1d\n998\x1f" "forged-arg"
            "\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f" "8.8.4.4/32,\x1f\"],"
            "created:\"2024-03-04T00:00:00Z\",id:\"c4\",image:\"sha256:bb22\","
            "labels:{multi:\"first line\",note:\"x\x1d\"},local_hostname:\"c4host\","
            "local_ipv4:[\"172.17.0.4\"],name:\"/crafted\",network_mode:\"bridge\","
            "orchestrator_type:\"docker\",pid:7171,port_mapping:[{container_port:80,protocol:\"tcp\"}]}]");
  for (int i = 0; i < QEL_HOST_LIST_COUNT; i++)
    EXPECT_EQ(list_text(i).find("8.8."), std::string::npos) << i << ": " << list_text(i);
}

// A text that is not quoted leaves its record out whole; the others stay.
TEST_F(Docker, RecordWithAnUnquotedTextIsLeftOut) {
  LogCapture log(root);
  docker_says("ps", "c1id\nc2id\nc3id\n");
  docker_says("containers",
              container_rec({"100", "c1id", "", "", "", "", "", "", "", "", "", ""}) +
                  "200\x1f\"c2id\"\x1f/bare\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1d\n" +
                  container_rec({"300", "c3id", "", "", "", "", "", "", "", "", "",
                                 q("k") + "\x1c" + "bare\x1e"}));
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(metadata, "container_metadata"),
            "{containers:[{id:\"c1id\",orchestrator_type:\"docker\",pid:100}],runtime_name:\"docker\"}");
  EXPECT_EQ(log.lines_with({"QEL02258W", "Malformed docker record: IGNORED"}).size(), 2u);
}

// The unquoting agrees with Go's own quoting of awkward texts.
TEST(ContainerHelpers, UnquoteUndoesGoQuoting) {
  const std::vector<std::string> texts = {
      "plain", "", "say \"hi\" \\ there", "\x1c\x1d\x1e\x1f\x7f\a\b\f\n\r\t\v\x01",
      "caf\xc3\xa9 \xe2\x80\xa8 \xef\xbb\xbf \xf0\x9f\x90\xb3 \xc2\x85"};
  qx_test::TempRoot root;
  std::string doc = "[";
  for (const auto& t : texts) {
    json_t* s = json_stringn(t.data(), t.size());
    char* enc = json_dumps(s, JSON_ENCODE_ANY);
    doc += std::string(doc.size() > 1 ? "," : "") + "{\"v\": " + enc + "}";
    free(enc);
    json_decref(s);
  }
  qx_test::write_file(root.file("texts.json"), doc + "]");
  std::string cmd = render_template() + " '{{printf \"%q\" .v}}' " + root.file("texts.json") +
                    " > " + root.file("quoted");
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> quoted = qx_test::read_lines(root.file("quoted"));
  ASSERT_EQ(quoted.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    std::string buf = quoted[i];
    ASSERT_TRUE(qel_container_unquote(buf.data())) << quoted[i];
    EXPECT_EQ(std::string(buf.c_str()), texts[i]) << quoted[i];
  }
  for (std::string bad : {"bare", "\"open", "\"a\"b\"", "\"\\q\"", "\"\\x4\"", "\"\\ud800\"",
                          "\"\\U00110000\"", "\"\\400\"", "\"end\\\""})
    EXPECT_FALSE(qel_container_unquote(bad.data())) << bad;
  std::string octal = "\"\\101\\x42\\u0043\"";
  ASSERT_TRUE(qel_container_unquote(octal.data()));
  EXPECT_STREQ(octal.c_str(), "ABC");
}

TEST_F(Docker, FailedInspectIsLogged) {
  LogCapture log(root);
  docker_says("ps", "c1id\n");
  docker_says("containers", "", 1);
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(text_of(metadata, "container_metadata"), "{runtime_name:\"docker\"}");
  EXPECT_EQ(log.lines_with({"QEL02211E", "Unable to get docker container info"}).size(), 1u);
}

// A container that went away between `docker ps` and `docker inspect`
// fails the inspect, which still printed the others: they are kept, and so
// are the images found when one of those went away too.
TEST_F(Docker, FailedInspectKeepsTheRecordsItPrinted) {
  LogCapture log(root);
  docker_says("ps", "c1\ngone\nc3\n");
  docker_inspects("containers", fixture("containers.json"));
  std::string images = fixture("images.json");
  images.replace(images.find("\"sha256:aa11\""), 13, "\"sha256:aa1x\"");
  docker_inspects("images", images);
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  const qel_dict::dict& cm = get(metadata, "container_metadata")->dict();
  ASSERT_NE(get(cm, "containers"), nullptr) << dict_text(cm);
  std::string ids;
  for (const auto& v : get(cm, "containers")->list().elem()) ids += text_of(v.dict(), "id");
  EXPECT_EQ(ids, "\"c1\"\"c3\"");
  ASSERT_NE(get(cm, "images"), nullptr) << dict_text(cm);
  std::string image_ids;
  for (const auto& v : get(cm, "images")->list().elem()) image_ids += text_of(v.dict(), "id");
  EXPECT_EQ(image_ids, "\"sha256:cc33\"") << "the image that is still there";
  EXPECT_EQ(log.lines_with({"QEL02259T", "exit status 0x1"}).size(), 2u) << log.text();
  EXPECT_FALSE(log.has("QEL02211")) << log.text();
  EXPECT_FALSE(log.has("QEL02222")) << log.text();
}

// The container ids of the inventory, in its (sorted) order.
std::vector<std::string> reported_ids(const qel_dict::dict& metadata) {
  std::vector<std::string> reported;
  const qel_dict::dict& cm = get(metadata, "container_metadata")->dict();
  if (!get(cm, "containers")) return reported;
  for (const auto& v : get(cm, "containers")->list().elem())
    reported.push_back(get(v.dict(), "id")->str());
  return reported;
}

// More containers than one command line can name: the inspect takes as
// few runs as the command line allows (each run is a process and its
// keeper), each as long as fits, the ids in their order across them, and
// the records make one list.
TEST_F(Docker, ManyContainersAreInspectedInAsFewRunsAsFit) {
  std::vector<std::string> ids = many_containers(1000);
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  const qel_dict::dict& cm = get(metadata, "container_metadata")->dict();
  ASSERT_NE(get(cm, "containers"), nullptr) << dict_text(cm);
  ASSERT_NE(get(cm, "images"), nullptr) << dict_text(cm);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(reported_ids(metadata), sorted) << "every container once";
  EXPECT_EQ(get(cm, "images")->list().elem_size(), 3);
  std::vector<std::string> inspected;
  std::vector<size_t> lengths;  // each run's command line
  for (const auto& call : calls()) {
    if (call.find("\"inspect\"") == std::string::npos || call.find("State") == std::string::npos)
      continue;
    json_t* args = json_loads(call.c_str(), 0, nullptr);
    ASSERT_NE(args, nullptr);
    // The command line as the runner builds it: the program name quoted,
    // each argument after a blank, quoted when it holds blanks or quotes.
    size_t length = strlen("\"docker\"");
    for (size_t i = 0; i < json_array_size(args); i++) {
      const char* a = json_string_value(json_array_get(args, i));
      std::string quoted(2 * strlen(a) + 8, '\0');
      length += (size_t) append_quoted_arg(a, quoted.size(), quoted.data(), false);
      if (i >= 3) inspected.push_back(a);
    }
    EXPECT_LE(length, 32767u);
    lengths.push_back(length);
    json_decref(args);
  }
  ASSERT_GT(lengths.size(), 1u);
  EXPECT_EQ(inspected, ids) << "in the order docker ps gave them";
  // A run but the last ends only where the next id would not fit (each id
  // takes its blank and 64 characters).
  for (size_t i = 0; i + 1 < lengths.size(); i++)
    EXPECT_GT(lengths[i] + 1 + 64, 32767u) << "run " << i << " of " << lengths.size() << " had room for more: "
                                          << lengths[i] << " characters";
}

// The command runner as the inventory runs docker, with the fake's exit
// status 124 answered as a run cut short at the time limit.
int run_with_fake_time_limit(const docker_args& args, qel_buffer* out) {
  int rc = qel_system_run_command_timed("docker", (int32_t) args.size(), args.data(), nullptr, 30,
                                        nullptr, out, nullptr);
  return rc == 124 ? DOCKER_CUT_SHORT : rc;
}

// The names of each container inspect run in the calls from index from on.
std::vector<std::vector<std::string>> container_runs(const std::vector<std::string>& calls,
                                                     size_t from) {
  std::vector<std::vector<std::string>> runs;
  for (size_t c = from; c < calls.size(); c++) {
    if (calls[c].find("\"inspect\"") == std::string::npos || calls[c].find("State") == std::string::npos)
      continue;
    json_t* args = json_loads(calls[c].c_str(), 0, nullptr);
    runs.emplace_back();
    for (size_t i = 3; i < json_array_size(args); i++)
      runs.back().push_back(json_string_value(json_array_get(args, i)));
    json_decref(args);
  }
  return runs;
}

std::vector<std::string> joined(const std::vector<std::vector<std::string>>& runs, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < runs.size(); i++) out.insert(out.end(), runs[i].begin(), runs[i].end());
  return out;
}

// A slow host, over two inventory cycles of one process: a run longer than
// the host can inspect in time is cut short; what it printed is kept, its
// other names and the rest go once each in runs of 64, and the next cycle
// starts at that size. A run of that size cut short loses its other names:
// that inspect failed (one error line).
TEST_F(Docker, ARunCutShortIsInspectedAgainInSmallerRunsFromThenOn) {
  struct Case {
    const char* what;
    int containers;
    const char* slow;  // most names in time, records printed when cut
    size_t printed;
    size_t reported[2];  // per cycle
  } cases[] = {
      {"a long run cut short", 600, "100 0", 0, {600, 600}},
      {"a long run cut short after some records", 600, "100 10", 10, {600, 600}},
      {"runs of 64 cut short too", 200, "10 5", 5, {5 + 3 * 5 + 3, 3 * 5 + 8}},
  };
  docker_set_runner(run_with_fake_time_limit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    docker_forget_host();
    std::filesystem::remove(root.file("docker/calls.log"));
    std::vector<std::string> ids = many_containers(c.containers);
    qx_test::write_file(root.file("docker/slow"), c.slow);
    bool lost = c.reported[0] < (size_t) c.containers;
    for (int cycle = 0; cycle < 2; cycle++) {
      SCOPED_TRACE(cycle + 1);
      LogCapture log(root);
      size_t from = calls().size();
      qel_dict::dict& metadata = record();
      qel_container_get_local_metadata(&metadata, &lists);
      EXPECT_EQ(reported_ids(metadata).size(), c.reported[cycle]);
      EXPECT_EQ(log.lines_with({"QEL02211E"}).size(), lost ? 1u : 0u);
      std::vector<std::vector<std::string>> runs = container_runs(calls(), from);
      ASSERT_GT(runs.size(), 1u);
      size_t again = 0;  // the first run after the cut
      if (cycle == 0) {
        EXPECT_GT(runs[0].size(), 64u) << "as long as the command line holds";
        EXPECT_EQ(log.lines_with({"QEL02261T", "cut short"}).size(), 1u);
        again = 1;
      }
      std::vector<std::string> rest = joined(runs, again);
      std::vector<std::string> want(ids.begin() + (cycle == 0 ? c.printed : 0), ids.end());
      EXPECT_TRUE(rest == want) << "each name not printed once, in order: " << rest.size()
                                << " names inspected, " << want.size() << " wanted";
      std::vector<size_t> sizes, want_sizes(want.size() / 64, 64);
      for (size_t i = again; i < runs.size(); i++) sizes.push_back(runs[i].size());
      if (want.size() % 64) want_sizes.push_back(want.size() % 64);
      EXPECT_EQ(sizes, want_sizes) << "runs of 64 from there on";
    }
  }
}

// A runtime that lists no running container is not the whole inventory:
// Docker may keep its containers out of the runtime's CRI view. A node
// with a runtime and no Docker then sees one failed docker call.
TEST_F(Docker, RuntimeWithoutRunningContainersLeavesTheInventoryToDocker) {
  std::string socket = root.file("run/containerd/containerd.sock");
  auto rt = cri_test::start_runtime(root, socket, R"({"version": {"runtimeName": "containerd"},
      "containers": [{"id": "k1", "podSandboxId": "", "imageRef": "r1"}],
      "container_status": {"k1": {"status": {"id": "k1", "state": "CONTAINER_EXITED"}}}})");
  ASSERT_TRUE(rt->ready());
  {
    LogCapture log(root);
    docker_says("ps", "c3id\n");
    docker_says("containers", container_rec({"300", "c3id", "", "", "", "", "", "", "", "", "", ""}));
    qel_dict::dict& metadata = record();
    qel_container_get_local_metadata(&metadata, &lists);
    EXPECT_EQ(text_of(metadata, "container_metadata"),
              "{containers:[{id:\"c3id\",orchestrator_type:\"docker\",pid:300}],runtime_name:\"docker\"}");
    EXPECT_EQ(log.lines_with({"QEL02260T", "CRI runtime 'containerd' has no running containers"})
                  .size(), 1u) << log.text();
    EXPECT_FALSE(log.has("QEL02240")) << "the runtime did not fail";
  }
  LogCapture log(root);
  setenv("PATH", root.file("nothing-here").c_str(), 1);
  qel_dict::dict& metadata = record();
  qel_container_get_local_metadata(&metadata, &lists);
  EXPECT_EQ(metadata.elem_size(), 0);
  EXPECT_EQ(log.lines_with({"QEL02207T", "docker not found"}).size(), 1u) << log.text();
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
    qel_dict::dict& metadata = record();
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
  qel_dict::dict& metadata = record();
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
  // On the heap and on an arena, as the metadata record: a document that
  // makes no mapping leaves the dictionary as it was.
  std::unique_ptr<google::protobuf::Arena> arena = qel_dict_new_arena();
  for (google::protobuf::Arena* on : {(google::protobuf::Arena*)nullptr, arena.get()}) {
    for (const auto& c : cases) {
      json_t* doc = qel_json_load(c.json, false);
      qel_dict::dict heap;
      qel_dict::dict& d = on ? *google::protobuf::Arena::CreateMessage<qel_dict::dict>(on) : heap;
      qel_dict_add_string(&d, "id", "c1");
      EXPECT_EQ(qel_container_add_port_mappings(doc, "containerPort", "hostIP", "hostPort", &d),
                c.appended)
          << c.json;
      EXPECT_EQ(text_of(d, "port_mapping"), c.text) << c.json;
      EXPECT_EQ(d.elem_size(), c.appended ? 2 : 1) << c.json;
      qel_json_release(&doc);
    }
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
