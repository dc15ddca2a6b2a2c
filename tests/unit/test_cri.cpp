// The CRI side of the container inventory against the fake runtime
// (tests/peers/cri_runtime.py) on the sockets under the test's system root:
// finding the endpoint and its API version, the cache, the listing with
// container, pod and image details, image linking, and the time text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libqel/cri.h"
#include "libqel/dict.h"
#include "libqel/host_addr.h"
#include "libqel/socket.h"
#include "tests/unit/test_cri_support.h"

namespace {

using cri_test::dict_text;
using cri_test::get;
using cri_test::LogCapture;
using cri_test::text_of;

const std::string kHexId(64, 'a');
const std::string kUpperId(64, 'B');

class Cri : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_socket_init());
    qel_container_reset_cri_api();
    std::filesystem::create_directories(root.file("run/containerd"));
    std::filesystem::create_directories(root.file("run/crio"));
    std::filesystem::create_directories(root.file("sysinfo"));
    qx_test::write_file(root.file("sysinfo/system.conf"), "hostname=Node-1\n");
  }
  void TearDown() override { qel_container_reset_cri_api(); }
  std::string containerd() { return root.file("run/containerd/containerd.sock"); }
  std::string crio() { return root.file("run/crio/crio.sock"); }
  // The runtime found, as the listing takes it.
  struct Found {
    char name[QEL_CRI_TEXT], version[QEL_CRI_TEXT];
    const char* api = nullptr;
    qel_http_conn conn;
  } found;
  bool find_runtime() {
    return qel_container_has_cri_api(found.name, found.version, &found.conn, &found.api);
  }
  int list_containers(qel_dict::dict* metadata, const qel_host_addr_lists* lists) {
    return get_cri_containers_metadata(found.name, found.version, &found.conn, found.api, metadata,
                                       lists);
  }
  qx_test::TempRoot root;
  qx_http_test::Settings settings;
};

TEST_F(Cri, NoSocketFindsNothingAndCachesNothing) {
  LogCapture log(root);
  char name[QEL_CRI_TEXT] = "x", version[QEL_CRI_TEXT] = "x";
  const char* api = "x";
  qel_http_conn conn;
  EXPECT_FALSE(qel_container_has_cri_api(name, version, &conn, &api));
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(version, "");
  EXPECT_EQ(api, nullptr);
  EXPECT_EQ(conn.unix_socket_path, nullptr);
  EXPECT_EQ(log.lines_with({"QEL02230", "CRI socket '", "' not available"}).size(), 2u);
  EXPECT_EQ(log.lines_with({"QEL02234", "CRI API socket not found"}).size(), 1u);
  EXPECT_FALSE(qel_container_has_cri_api(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(log.lines_with({"QEL02234"}).size(), 2u) << "probed again";
  // Never the host's own runtime sockets.
  EXPECT_EQ(log.text().find("'/run/"), std::string::npos) << log.text();
}

// Only v1alpha2 answers, on the second socket; the endpoint is cached and
// every later call uses its version; the cached probe sends nothing.
TEST_F(Cri, SecondSocketAndOlderApiVersionAreCached) {
  LogCapture log(root);
  auto rt = cri_test::start_runtime(root, crio(), R"({"versions": ["v1alpha2"],
      "version": {"version": "0.1.0", "runtimeName": "cri-o", "runtimeVersion": "1.28.1"},
      "containers": []})");
  ASSERT_TRUE(rt->ready());
  char name[QEL_CRI_TEXT], version[QEL_CRI_TEXT];
  const char* api = nullptr;
  qel_http_conn conn;
  ASSERT_TRUE(qel_container_has_cri_api(name, version, &conn, &api));
  EXPECT_STREQ(name, "cri-o");
  EXPECT_STREQ(version, "1.28.1");
  EXPECT_STREQ(api, "v1alpha2");
  EXPECT_EQ(std::string(conn.unix_socket_path), crio());
  EXPECT_STREQ(conn.host, "localhost");
  EXPECT_STREQ(conn.proxy, "");
  EXPECT_EQ(conn.connect_timeout_ms, 30000);
  EXPECT_EQ(conn.transfer_timeout_ms, 30000);
  EXPECT_TRUE(conn.retry_on_status);
  EXPECT_EQ(log.lines_with({"QEL02230"}).size(), 1u) << "containerd's socket is absent";
  std::string found = "Found CRI socket '" + crio() + "', API version 'v1alpha2', engine 'cri-o-1.28.1'";
  EXPECT_EQ(log.lines_with({"QEL02233T", found.c_str()}).size(), 1u) << log.text();
  size_t calls = cri_test::runtime_log(root).size();
  EXPECT_EQ(calls, 1u) << "v1 is unknown to the runtime, v1alpha2 answered";
  EXPECT_EQ(log.lines_with({"QEL02232", "Trying CRI version 'v1'"}).size(), 1u);
  // A gRPC server may answer an unknown method with a reset stream before
  // the request is read: a status or a transport failure, both quiet.
  EXPECT_EQ(log.lines_with({"T [qel_grpc_call_raw]", "'/runtime.v1.RuntimeService/Version'"}).size(),
            1u)
      << log.text();

  qel_http_conn again;
  ASSERT_TRUE(qel_container_has_cri_api(nullptr, nullptr, &again, &api));
  EXPECT_EQ(cri_test::runtime_log(root).size(), calls) << "no traffic with a filled cache";
  qel_dict::dict metadata;
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  qel_host_addr_lists_bind(&lists, bufs);
  EXPECT_EQ(get_cri_containers_metadata(name, version, &again, api, &metadata, &lists), 0);
  EXPECT_EQ(metadata.elem_size(), 0) << "no containers: nothing written";
  auto log_lines = cri_test::runtime_log(root);
  ASSERT_EQ(log_lines.size(), calls + 1);
  EXPECT_NE(log_lines.back().find("/runtime.v1alpha2.RuntimeService/ListContainers"),
            std::string::npos);
  EXPECT_NE(log_lines.back().find("\"state\": \"CONTAINER_RUNNING\""), std::string::npos)
      << log_lines.back();

  qel_container_reset_cri_api();
  EXPECT_TRUE(qel_container_has_cri_api(nullptr, nullptr, nullptr, &api));
  EXPECT_EQ(cri_test::runtime_log(root).size(), calls + 2) << "probed again after a reset";
}

TEST_F(Cri, EmptyRuntimeNameAndVersion) {
  LogCapture log(root);
  auto rt = cri_test::start_runtime(root, containerd(), R"({"version": {"version": "0.1.0"}})");
  ASSERT_TRUE(rt->ready());
  char name[QEL_CRI_TEXT], version[QEL_CRI_TEXT];
  ASSERT_TRUE(qel_container_has_cri_api(name, version, nullptr, nullptr));
  EXPECT_STREQ(name, "cri");
  EXPECT_STREQ(version, "v1");
  EXPECT_TRUE(log.has("engine 'cri-v1'")) << log.text();
}

// A runtime that answers Version with nothing at all is no endpoint.
TEST_F(Cri, VersionWithoutAnyTextIsRefused) {
  auto rt = cri_test::start_runtime(root, containerd(), R"({"version": {}})");
  ASSERT_TRUE(rt->ready());
  EXPECT_FALSE(qel_container_has_cri_api(nullptr, nullptr, nullptr, nullptr));
}

const char kListing[] = R"JSON({
  "version": {"version": "0.1.0", "runtimeName": "containerd", "runtimeVersion": "1.7.2"},
  "containers": [
    {"id": "b", "podSandboxId": "pod2", "imageRef": "ref-x"},
    {"id": "a", "podSandboxId": "pod1", "imageRef": "ref-x"},
    {"id": "h", "podSandboxId": "pod3", "imageRef": "ref-z"},
    {"id": "c", "podSandboxId": "", "imageRef": "ref-y"},
    {"id": "d", "podSandboxId": "pod1", "imageRef": "ref-d"},
    {"id": "e", "podSandboxId": "pod1", "imageRef": "ref-e"},
    {"id": "f", "podSandboxId": "pod1", "imageRef": ""},
    {"id": "g", "podSandboxId": "pod1", "imageRef": "ref-g"},
    {"id": "", "podSandboxId": "pod1", "imageRef": "ref-empty"}],
  "container_status": {
    "a": {"status": {"id": "a", "metadata": {"name": "web"}, "state": "CONTAINER_RUNNING",
            "createdAt": "1500000000000000001",
            "labels": {"io.kubernetes.container.name": "web", "app": "nginx", "shared": "container"},
            "annotations": {"io.kubernetes.container.ports": "[{\"containerPort\": 80, \"protocol\": \"TCP\"}]"}},
          "info": {"info": "{\"pid\": \"1234\", \"config\": {\"linux\": {\"security_context\": {\"privileged\": null, \"profile\": \"runtime/default\", \"caps\": {\"add\": [\"NET_ADMIN\"]}}}}, \"runtimeSpec\": {\"process\": {\"args\": [\"nginx\", \"\", \"-g\"]}}}"}},
    "b": {"status": {"id": "b", "state": "CONTAINER_RUNNING"}, "info": {"info": "{\"pid\": 42}"}},
    "c": {"status": {"id": "c", "state": "CONTAINER_RUNNING"}, "info": {"info": "{\"pid\": 7}"}},
    "h": {"status": {"id": "h", "state": "CONTAINER_RUNNING"}, "info": {"info": "{\"pid\": 8}"}},
    "d": {"status": {"id": "d", "state": "CONTAINER_EXITED"}, "info": {"info": "{\"pid\": 9}"}},
    "e": {"status": {"id": "e", "state": "CONTAINER_RUNNING"}, "info": {"info": "{\"pid\": \"12a\"}"}},
    "f": {"status": {"id": "f", "state": "CONTAINER_RUNNING"}, "info": {"info": "{\"pid\": 3}"}}},
  "pod_status": {
    "pod1": {"status": {"id": "pod1", "network": {"ip": "10.1.2.3", "additionalIps": [{"ip": "fd00::5"}]},
               "linux": {"namespaces": {"options": {"network": "NODE"}}},
               "labels": {"app": "pod-value", "io.kubernetes.pod.namespace": "default"}},
             "info": {"info": "{\"config\": {\"linux\": {\"security_context\": {\"run_as_user\": 0}}, \"port_mappings\": [{\"container_port\": 8080, \"host_port\": 80}]}}"}},
    "pod2": {"status": {"id": "pod2", "linux": {"namespaces": {"options": {"network": "CONTAINER"}}}},
             "info": {"info": "{\"config\": {\"hostname\": \"b-host\", \"port_mappings\": [{\"container_port\": 8080, \"host_ip\": \"0.0.0.0\", \"host_port\": 80, \"protocol\": 1}]}}"}},
    "pod3": {"status": {"id": ""}}},
  "image_status": {
    "ref-x": {"image": {"id": "HEXID", "repoTags": ["docker.io/library/nginx:1.25", "docker.io/foo/bar", "docker.io/library/", "quay.io/x:1", "docker.io/foo/bar"],
                        "repoDigests": ["docker.io/library/nginx@sha256:01"], "size": "3000000000",
                        "spec": {"annotations": {"org.k": "v\r\nsecond"}}},
              "info": {"info": "{\"imageSpec\": {\"created\": 1500000000000000001, \"author\": \"me\", \"rootfs\": {\"diff_ids\": [\"l1\", \"\", \"l2\"]}, \"config\": {\"Cmd\": [\"nginx\", \"\"], \"Entrypoint\": [\"/e.sh\"], \"Labels\": {\"maintainer\": \"me\\nsecond\", \"shared\": \"img\", \"n\": \"5\"}}}}"}},
    "ref-y": {"image": {"id": "HEXID"}},
    "ref-z": {"image": {"id": "UPPERID", "size": "12"}}}
})JSON";

std::string listing_scenario() {
  std::string s = kListing;
  for (auto [from, to] : {std::pair<std::string, std::string>{"HEXID", kHexId}, {"UPPERID", kUpperId}})
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// The container dictionary of that id.
const qel_dict::dict* container(const qel_dict::dict& cm, const std::string& id) {
  const qel_dict::value* list = get(cm, "containers");
  if (!list) return nullptr;
  for (const auto& v : list->list().elem())
    if (text_of(v.dict(), "id") == "\"" + id + "\"") return &v.dict();
  return nullptr;
}

TEST_F(Cri, ListingWritesContainersPodsAndLinkedImages) {
  LogCapture log(root);
  auto rt = cri_test::start_runtime(root, containerd(), listing_scenario());
  ASSERT_TRUE(rt->ready());
  ASSERT_TRUE(find_runtime());
  qel_dict::dict metadata;
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists four = {};
  for (int i = 0; i < 4; i++) four.list[i] = &bufs[i];
  ASSERT_EQ(list_containers(&metadata, &four), 4) << "the containers written";
  ASSERT_EQ(metadata.elem_size(), 1);
  const qel_dict::value* cmv = get(metadata, "container_metadata");
  ASSERT_NE(cmv, nullptr);
  const qel_dict::dict& cm = cmv->dict();
  EXPECT_EQ(text_of(cm, "runtime_name"), "\"containerd\"");
  EXPECT_EQ(text_of(cm, "runtime_version"), "\"1.7.2\"");

  // Reported in id order; those left out are logged and never queried.
  std::string ids;
  for (const auto& v : get(cm, "containers")->list().elem()) ids += text_of(v.dict(), "id");
  EXPECT_EQ(ids, "\"a\"\"b\"\"c\"\"h\"");
  EXPECT_EQ(log.lines_with({"QEL02238", "'d' (not running)"}).size(), 1u);
  EXPECT_EQ(log.lines_with({"QEL02237", "'e' (no pid)"}).size(), 1u);
  EXPECT_EQ(log.lines_with({"QEL02243", "'f' (no image)"}).size(), 1u);
  EXPECT_EQ(log.lines_with({"QEL02242", "'g' (failed to get details)"}).size(), 1u);
  std::string calls;
  for (const auto& line : cri_test::runtime_log(root)) calls += line + "\n";
  for (const char* never : {"ref-d", "ref-e", "ref-g", "ref-empty"})
    EXPECT_EQ(calls.find(std::string("\"image\": \"") + never), std::string::npos) << never;
  EXPECT_EQ(qx_http_test::count_in(calls, "ImageService/ImageStatus"), 3) << "each reference once";

  // The host network pod: the host's own name; the container's labels win
  // over the pod's and the image's; the annotation gave the ports, so the
  // pod's port list is not converted.
  const qel_dict::dict* a = container(cm, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dict_text(*a),
            "{command:[\"nginx\",\"\",\"-g\"],created:\"2017-07-14T02:40:00.000000001Z\","
            "id:\"a\",image:\"sha256:" + kHexId + "\","
            "kubernetes_container_name:\"web\",kubernetes_pod_namespace:\"default\","
            "labels:{annotation.io.kubernetes.container.ports:\"[{\"containerPort\": 80, "
            "\"protocol\": \"TCP\"}]\",annotation.org.k:\"v\",app:\"nginx\","
            "maintainer:\"me\",n:5,shared:\"container\"},"
            "local_hostname:\"node-1\",local_ipv4:[\"10.1.2.3\"],local_ipv6:[\"fd00::5\"],"
            "name:\"web\",network_mode:\"host\",orchestrator_type:\"kubernetes\",pid:1234,"
            "pod:\"pod1\",port_mapping:[{container_port:80,protocol:\"tcp\"}],"
            "security_opt:[\"caps={\"add\":[\"NET_ADMIN\"]}\",\"privileged=null\","
            "\"profile=\"runtime/default\"\",\"run_as_user=0\"]}")
      << dict_text(*a);
  const qel_dict::dict* b = container(cm, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text_of(*b, "network_mode"), "\"container:b\"");
  EXPECT_EQ(text_of(*b, "local_hostname"), "\"b-host\"");
  EXPECT_EQ(text_of(*b, "port_mapping"),
            "[{container_port:8080,external_ip:\"0.0.0.0\",external_port:80,protocol:\"udp\"}]");
  EXPECT_EQ(text_of(*b, "orchestrator_type"), "missing") << "no orchestrator labels";
  // No pod id, and a pod status without id: kept without pod details.
  for (const char* id : {"c", "h"}) {
    const qel_dict::dict* c = container(cm, id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(text_of(*c, "pod"), "missing") << id;
    EXPECT_EQ(text_of(*c, "network_mode"), "missing") << id;
    EXPECT_EQ(log.lines_with({"QEL02241", (std::string("container '") + id + "'").c_str()}).size(),
              1u);
  }
  EXPECT_EQ(text_of(*container(cm, "c"), "image"), "\"sha256:" + kHexId + "\"");
  EXPECT_EQ(text_of(*container(cm, "h"), "image"), "\"" + kUpperId + "\"");

  // Two references of one image id make one image; an upper-case id keeps
  // no prefix; an image without labels or annotations has no "labels".
  EXPECT_EQ(text_of(cm, "images"),
            "[{id:\"" + kUpperId + "\",ref:\"ref-z\",size:12},"
            "{author:\"me\",command:[\"nginx\",\"\"],created:\"2017-07-14T02:40:00.000000001Z\","
            "entry_point:[\"/e.sh\"],id:\"sha256:" + kHexId + "\","
            "labels:{annotation.org.k:\"v\",maintainer:\"me\",n:5,shared:\"img\"},"
            "layers:[\"l1\",\"l2\"],ref:\"ref-x\","
            "repo_digests:[\"nginx@sha256:01\"],repo_tags:[\"foo/bar\",\"nginx:1.25\",\"quay.io/x:1\"],"
            "size:\"3000000000\"}]");
  EXPECT_TRUE(log.has("No extended info for image 'ref-y'"));

  // The pod addresses also went to the host lists.
  std::string v4((char*) bufs[QEL_HOST_LOCAL_IPV4].data, bufs[QEL_HOST_LOCAL_IPV4].length);
  std::string v6((char*) bufs[QEL_HOST_LOCAL_IPV6].data, bufs[QEL_HOST_LOCAL_IPV6].length);
  EXPECT_EQ(v4, "10.1.2.3\n");
  EXPECT_EQ(v6, "fd00::5\n");
  for (auto& buf : bufs) qel_buffer_free(&buf);
}

TEST_F(Cri, FailedListWritesNothing) {
  LogCapture log(root);
  auto rt = cri_test::start_runtime(root, containerd(), R"({
      "version": {"runtimeName": "containerd"},
      "errors": {"ListContainers": [14, "down"]}})");
  ASSERT_TRUE(rt->ready());
  ASSERT_TRUE(find_runtime());
  qel_dict::dict metadata;
  qel_host_addr_lists none = {};
  EXPECT_EQ(list_containers(&metadata, &none), -1);
  EXPECT_EQ(metadata.elem_size(), 0);
  EXPECT_EQ(log.lines_with({"QEL02101E", "(14) down"}).size(), 1u) << "logged at error level";
}

// Protocol buffers encoded by hand, for replies that do not come from our
// own schema: a field is its number and wire type, then its value.
std::string varint(uint64_t v) {
  std::string out;
  do {
    out += (char) ((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}
std::string num(int field, uint64_t v) { return varint((uint64_t) field << 3) + varint(v); }
std::string len(int field, const std::string& bytes) {
  return varint((uint64_t) field << 3 | 2) + varint(bytes.size()) + bytes;
}
// A map<string, string> entry: key 1, value 2.
std::string entry(int field, const std::string& k, const std::string& v) {
  return len(field, len(1, k) + len(2, v));
}
// One gRPC message: uncompressed, its length in four bytes, as hex.
std::string grpc_hex(const std::string& msg) {
  std::string framed = std::string(1, '\0') + (char) (msg.size() >> 24) + (char) (msg.size() >> 16) +
                       (char) (msg.size() >> 8) + (char) msg.size() + msg;
  std::string hex;
  char b[3];
  for (unsigned char c : framed) hex += (snprintf(b, sizeof b, "%02x", c), b);
  return hex;
}

// The runtime's replies written byte by byte from the runtime.v1 field
// numbers (not from our schema): each value arrives under its key, and our
// requests carry the numbers the runtime reads.
TEST_F(Cri, RepliesEncodedByHandFromTheRuntimeFieldNumbers) {
  const std::string image_id = "sha256:" + kHexId;
  // VersionResponse: version 1, runtime_name 2, runtime_version 3, runtime_api_version 4.
  std::string version = len(1, "0.1.0") + len(2, "wirerun") + len(3, "9.8") + len(4, "v1");
  // ListContainersResponse: containers 1. Container: id 1, pod_sandbox_id 2,
  // metadata 3 (name 1), image 4 (ImageSpec: image 1), image_ref 5, state 6.
  std::string list = len(1, len(1, "c1") + len(2, "p1") + len(3, len(1, "web")) +
                                len(4, len(1, "nginx:1")) + len(5, "ref-1") + num(6, 1));
  // ContainerStatusResponse: status 1, info 2 (map). ContainerStatus: id 1,
  // metadata 2, state 3, created_at 4, image 8, image_ref 9, labels 12,
  // annotations 13. A label value counts as its first line.
  std::string status =
      len(1, len(1, "c1") + len(2, len(1, "web")) + num(3, 1) + num(4, 1500000000000000001ull) +
                 len(8, len(1, "nginx:1")) + len(9, "ref-1") + entry(12, "tier", "\r\nfront\nback") +
                 entry(12, "io.kubernetes.container.name", "web") +
                 entry(13, "io.kubernetes.container.ports", "[{\"containerPort\": 81}]")) +
      entry(2, "info", "{\"pid\": 77}");
  // PodSandboxStatusResponse: status 1. PodSandboxStatus: id 1, metadata 2
  // (namespace 3), state 3, network 5 (ip 1, additional_ips 2 (ip 1)),
  // linux 6 (namespaces 1 (options 2 (network 1))), labels 7.
  std::string pod = len(1, len(1, "p1") + len(2, len(1, "pod") + len(3, "ns")) + num(3, 0) +
                               len(5, len(1, "10.4.0.7") + len(2, len(1, "fd00::7"))) +
                               len(6, len(1, len(2, num(1, 0)))) +
                               entry(7, "io.kubernetes.pod.namespace", "ns"));
  // ImageStatusResponse: image 1. Image: id 1, repo_tags 2, repo_digests 3, size 4.
  std::string image = len(1, len(1, image_id) + len(2, "docker.io/library/nginx:1") +
                                 len(3, "docker.io/library/nginx@sha256:02") + num(4, 4321));
  std::string script = "{";
  for (auto [path, msg] : std::vector<std::pair<std::string, std::string>>{
           {"/runtime.v1.RuntimeService/Version", version},
           {"/runtime.v1.RuntimeService/ListContainers", list},
           {"/runtime.v1.RuntimeService/ContainerStatus", status},
           {"/runtime.v1.RuntimeService/PodSandboxStatus", pod},
           {"/runtime.v1.ImageService/ImageStatus", image}})
    script += std::string(script.size() > 1 ? "," : "") + "\"" + path +
              "\": {\"headers\": [[\"content-type\", \"application/grpc\"]], \"body\": \"" +
              grpc_hex(msg) + "\", \"trailers\": [[\"grpc-status\", \"0\"]]}";
  auto rt = cri_test::start_runtime(root, containerd(), script + "}", true);
  ASSERT_TRUE(rt->ready());
  ASSERT_TRUE(find_runtime());
  EXPECT_STREQ(found.name, "wirerun");
  EXPECT_STREQ(found.version, "9.8");
  qel_dict::dict metadata;
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists four = {};
  for (int i = 0; i < 4; i++) four.list[i] = &bufs[i];
  ASSERT_EQ(list_containers(&metadata, &four), 1);
  EXPECT_EQ(text_of(metadata, "container_metadata"),
            "{containers:[{created:\"2017-07-14T02:40:00.000000001Z\",id:\"c1\",image:\"" + image_id +
                "\",kubernetes_container_name:\"web\",kubernetes_pod_namespace:\"ns\","
                "labels:{annotation.io.kubernetes.container.ports:\"[{\"containerPort\": 81}]\","
                "tier:\"front\"},local_ipv4:[\"10.4.0.7\"],local_ipv6:[\"fd00::7\"],name:\"web\","
                "network_mode:\"pod:p1\",orchestrator_type:\"kubernetes\",pid:77,pod:\"p1\","
                "port_mapping:[{container_port:81,protocol:\"tcp\"}]}],"
                "images:[{id:\"" + image_id + "\",ref:\"ref-1\",repo_digests:[\"nginx@sha256:02\"],"
                "repo_tags:[\"nginx:1\"],size:4321}],runtime_name:\"wirerun\",runtime_version:\"9.8\"}");
  for (auto& buf : bufs) qel_buffer_free(&buf);
  // Our requests, by the same numbers: VersionRequest version 1;
  // ListContainersRequest filter 1 (state 2 (state 1: RUNNING)); the status
  // requests an id 1 (ImageStatusRequest: image 1 (image 1)) and verbose 2.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"/runtime.v1.RuntimeService/Version", grpc_hex(len(1, "v1"))},
      {"/runtime.v1.RuntimeService/ListContainers", grpc_hex(len(1, len(2, num(1, 1))))},
      {"/runtime.v1.RuntimeService/ContainerStatus", grpc_hex(len(1, "c1") + num(2, 1))},
      {"/runtime.v1.RuntimeService/PodSandboxStatus", grpc_hex(len(1, "p1") + num(2, 1))},
      {"/runtime.v1.ImageService/ImageStatus", grpc_hex(len(1, len(1, "ref-1")) + num(2, 1))}};
  std::vector<std::string> log = cri_test::runtime_log(root);
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < log.size(); i++) {
    EXPECT_NE(log[i].find("\"path\": \"" + expected[i].first + "\""), std::string::npos) << log[i];
    EXPECT_NE(log[i].find("\"body\": \"" + expected[i].second + "\""), std::string::npos) << log[i];
  }
}

// Image answers longer than one HTTP/2 data frame (16 KB) and shorter than
// the stream's first window (64 KB), in the inventory's own calls: each
// listing of the real gRPC server, with the endpoint cache kept, costs no
// more than the same listing with answers of one frame. A reply that the
// session layer already holds must never wait on the drive loop's idle
// timers.
std::string image_scenario(const std::vector<size_t>& sizes) {
  std::string s = R"({"version": {"runtimeName": "containerd"}, "containers": [)";
  std::string status = "", images = "";
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string id = "c" + std::to_string(i), ref = "ref-" + std::to_string(i);
    s += std::string(i ? "," : "") + "{\"id\": \"" + id + "\", \"imageRef\": \"" + ref + "\"}";
    status += std::string(i ? "," : "") + "\"" + id + "\": {\"status\": {\"id\": \"" + id +
              "\", \"state\": \"CONTAINER_RUNNING\"}, \"info\": {\"info\": \"{\\\"pid\\\": 5}\"}}";
    // The label's text makes the serialised answer about sizes[i] bytes.
    images += std::string(i ? "," : "") + "\"" + ref + "\": {\"image\": {\"id\": \"" + kHexId +
              "\", \"spec\": {\"annotations\": {\"big\": \"" + std::string(sizes[i] - 90, 'x') +
              "\"}}}}";
  }
  return s + "], \"container_status\": {" + status + "}, \"image_status\": {" + images + "}}";
}

double listing_seconds(const std::function<int()>& list) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(list(), 3);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Cri, AnswersLongerThanOneFrameDoNotStall) {
  auto small = cri_test::start_runtime(root, containerd(), image_scenario({15000, 15000, 15000}));
  ASSERT_TRUE(small->ready());
  auto large = cri_test::start_runtime(root, crio(), image_scenario({17000, 32000, 60000}), false,
                                       "large");
  ASSERT_TRUE(large->ready());
  qel_host_addr_lists none = {};
  ASSERT_TRUE(find_runtime());
  qel_http_conn small_conn = found.conn;
  std::string large_socket = crio();
  qel_http_conn large_conn = found.conn;
  large_conn.unix_socket_path = large_socket.c_str();
  double small_min = 1e9, large_min = 1e9;
  std::string figures;
  for (int round = 0; round < 6; round++) {
    qel_dict::dict m1, m2;
    double a = listing_seconds([&] {
      return get_cri_containers_metadata("x", "y", &small_conn, "v1", &m1, &none);
    });
    double b = listing_seconds([&] {
      return get_cri_containers_metadata("x", "y", &large_conn, "v1", &m2, &none);
    });
    small_min = std::min(small_min, a);
    large_min = std::min(large_min, b);
    char line[96];
    snprintf(line, sizeof line, " %.3f/%.3f", a, b);
    figures += line;
  }
  // A stall costs at least 0.2 s a call, in every round; the large listing
  // may take longer than the small one only by what parsing 109 KB more
  // costs. The quickest round of each is compared: a busy machine slows
  // some rounds, never all of one kind alone.
  EXPECT_LT(large_min, 2 * small_min + 0.15) << "listing seconds, 15 KB/larger:" << figures;
}

TEST(CriTime, Rfc3339) {
  struct Case {
    int64_t ns;
    int rc;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {1500000000000000001LL, 0, "2017-07-14T02:40:00.000000001Z"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
      {1704164645123456789LL, 0, "2024-01-02T03:04:05.123456789Z"},
  };
  for (const auto& c : cases) {
    char out[QEL_CRI_TIME_SIZE];
    EXPECT_EQ(qel_time_rfc3339(out, c.ns), c.rc) << c.ns;
    EXPECT_STREQ(out, c.text) << c.ns;
  }
}

}  // namespace
