// The ECS task metadata service against scripted servers on loopback (the
// environment variables point at them) and the fixed address of the test
// namespace: candidate order, the Fargate decision and its cache, and the
// task document as host metadata.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "libqel/unreachable.h"
#include "libqel/dict.h"
#include "libqel/ecs.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_system.h"
#include "tests/unit/test_cri_support.h"

namespace {

using cri_test::dict_text;
using cri_test::get;
using cri_test::LogCapture;
using cri_test::text_of;
using qx_http_test::server_log;
using qx_http_test::start_server;

// One JSON answer of the scripted server.
std::string answer(const std::string& body) {
  // Builds one scripted reply as JSON text. The body is escaped so it can sit inside a JSON
  // string: each quote and backslash gets a backslash in front, and raw CR and LF become \r and
  // \n. For example, {"a":1} is written as {\"a\":1}.
  std::string quoted;
  for (char c : body) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') quoted += "\\n";
    else if (c == '\r') quoted += "\\r";
    else quoted += c;
  }
  return "{\"status\": 200, \"headers\": [[\"Content-Type\", \"application/json\"]], \"body\": \"" +
         quoted + "\"}";
}

// Puts the replies for one path in a list. The tests give one body per request they expect, in
// request order, so the probe's reply comes before the collection's reply. The path is pasted in
// as it is, so it must not contain a quote.
std::string route(const std::string& path, std::initializer_list<std::string> bodies) {
  std::string list;
  for (const auto& b : bodies) list += (list.empty() ? "" : ",") + answer(b);
  return "{\"routes\": {\"" + path + "\": [" + list + "]}}";
}

// Each test starts with no cached Fargate decision and neither ECS variable set. This way a
// candidate exists only if the test points a variable at it or relies on the fixed address.
class Ecs : public ::testing::Test {
 protected:
  // Setup order matters: the system locks come first, then the namespace check, then the sockets.
  void SetUp() override {
    // The library's locks as the programs make them.
    ASSERT_TRUE(wnq_system_init());
    qx_test::require_test_netns();
    ASSERT_TRUE(qel_socket_init());
    // Clears the cache so that a decision made by an earlier test cannot answer this test's probe.
    qel_container_reset_ecs_cache();
    unsetenv("ECS_CONTAINER_METADATA_URI_V4");
    unsetenv("ECS_CONTAINER_METADATA_URI");
    std::filesystem::create_directories(root.file("net"));
    qx_test::write_file(root.file("net/adapters"), "adapter eth0 up\ninet 192.168.5.5/24\n");
  }
  // Undoes what setup and the tests did. Both variables are removed even if a test set only one of
  // them.
  void TearDown() override {
    qel_container_reset_ecs_cache();
    qel_unreachable_end();
    unsetenv("ECS_CONTAINER_METADATA_URI_V4");
    unsetenv("ECS_CONTAINER_METADATA_URI");
    wnq_system_reset_state();
  }
  void point(const char* var, const qx_test::Peer& srv, const char* path) {
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + path;
    setenv(var, url.c_str(), 1);
  }
  qx_test::TempRoot root;
  qx_http_test::Settings settings;
};

// The keys of a dictionary in order.
std::string keys_of(const qel_dict::dict& d) {
  std::string out;
  for (const auto& e : d.elem()) out += (out.empty() ? "" : ",") + e.key();
  return out;
}

// A network namespace of the test's own, with the fixed address of the ECS
// agent on its loopback: a server there is seen by no other test that runs
// at the same time. The test namespace comes back at the end.
class OwnNetns {
 public:
  // The handle to the current namespace is opened before unshare, because after unshare it can no
  // longer be reached. unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN. In the fresh namespace loopback
  // starts down, so it is brought up before the agent's address is added. A child started by
  // system() runs inside the new namespace.
  bool enter() {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) return false;
    return system("PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && "
                  "ip addr add 169.254.170.2/32 dev lo") == 0;
  }
  // Returns to the saved namespace. If unshare failed after the open succeeded, this setns is a
  // return to the namespace already in use.
  ~OwnNetns() {
    if (home_ < 0) return;
    EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
    close(home_);
  }

 private:
  // Stays -1 until enter has opened the saved handle.
  int home_ = -1;
};

// A task ARN with no LaunchType. The tests count this document as Fargate.
const char kFargateTask[] = R"({"TaskARN": "arn:aws:ecs:us-east-1:123456789012:task/cluster/abc"})";

// The V4 variable answers: the others are never tried, the endpoint is
// remembered, and the probe asked for JSON on a kept-alive connection.
TEST_F(Ecs, FirstAnsweringCandidateDecidesAndIsCached) {
  // Captures the library's log under the temporary root so the QEL lines can be counted.
  LogCapture log(root);
  auto v4 = start_server(root.path(), "v4", route("/v4/x/task", {kFargateTask}));
  auto v3 = start_server(root.path(), "v3", route("/v3/x/task", {kFargateTask}));
  ASSERT_TRUE(v4->ready() && v3->ready());
  point("ECS_CONTAINER_METADATA_URI_V4", *v4, "/v4/x");
  point("ECS_CONTAINER_METADATA_URI", *v3, "/v3/x");
  EXPECT_TRUE(qel_container_is_fargate());
  EXPECT_TRUE(qel_container_is_fargate());
  auto requests = server_log(root.path(), "v4");
  ASSERT_EQ(requests.size(), 1u) << "cached after the first";
  EXPECT_NE(requests[0].find("Connection: keep-alive"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("Accept: application/json"), std::string::npos) << requests[0];
  // Both variables point at live servers, but the V3 server is never asked. This shows the order:
  // V4 first, and the search stops at the first candidate that answers.
  EXPECT_TRUE(server_log(root.path(), "v3").empty());
  // A candidate is logged by the name of its variable plus /task, not by its URL.
  EXPECT_EQ(log.lines_with({"QEL02203", "'$ECS_CONTAINER_METADATA_URI_V4/task'"}).size(), 1u);
  EXPECT_TRUE(log.lines_with({"QEL02203", "'$ECS_CONTAINER_METADATA_URI/task'"}).empty());
  EXPECT_EQ(log.lines_with({"QEL02202", "found: 1, Fargate: 1"}).size(), 1u);

  qel_http_conn conn;
  // Succeeds only because the earlier check remembered the endpoint. The connection describes that
  // endpoint: the path prefix already ends in /task, it uses plain HTTP, no proxy, and a 120000 ms
  // transfer timeout.
  ASSERT_TRUE(qel_container_get_ecs_task_meta_conn(&conn));
  EXPECT_STREQ(conn.host, "127.0.0.1");
  EXPECT_EQ(conn.port, v4->port());
  EXPECT_STREQ(conn.path_prefix, "/v4/x/task");
  EXPECT_FALSE(conn.use_https);
  EXPECT_STREQ(conn.proxy, "");
  EXPECT_EQ(conn.transfer_timeout_ms, 120000);
  EXPECT_EQ(conn.url_host, nullptr);
  EXPECT_FALSE(conn.use_client_cert);
}

// An unset V4 variable is skipped; an EC2 task is found but is no Fargate
// task, so nothing is remembered and the next check asks again.
TEST_F(Ecs, Ec2LaunchTypeIsNotFargateAndNotCached) {
  LogCapture log(root);
  auto v3 = start_server(root.path(), "v3",
                         route("/m/task", {R"({"TaskARN": "arn:x", "LaunchType": "EC2"})"}));
  ASSERT_TRUE(v3->ready());
  point("ECS_CONTAINER_METADATA_URI", *v3, "/m");
  // A variable set to the empty string is skipped just like an unset one, so only the V3 server is
  // tried.
  setenv("ECS_CONTAINER_METADATA_URI_V4", "", 1);
  EXPECT_FALSE(qel_container_is_fargate());
  EXPECT_EQ(log.lines_with({"QEL02202", "found: 1, Fargate: 0"}).size(), 1u);
  // The fixed address is never logged as a candidate. The EC2 task was found, which ends the
  // search even though it is not Fargate.
  EXPECT_TRUE(log.lines_with({"QEL02203", "169.254.170.2"}).empty()) << "found: no further candidate";
  qel_http_conn conn;
  // Nothing was remembered, so there is no endpoint to give.
  EXPECT_FALSE(qel_container_get_ecs_task_meta_conn(&conn));
  EXPECT_EQ(log.lines_with({"QEL02201E", "No ECS task metadata service found"}).size(), 1u);
  // Two requests in all over the three calls. With nothing cached, a later call probed the server
  // again.
  EXPECT_EQ(server_log(root.path(), "v3").size(), 2u);
  qel_dict::dict metadata;
  EXPECT_FALSE(qel_container_fetch_ecs_task_metadata(&metadata));
  EXPECT_EQ(log.lines_with({"QEL02205", "Could not extract ECS task metadata"}).size(), 1u);
}

TEST_F(Ecs, NothingAnswersAnywhere) {
  LogCapture log(root);
  // A free port has no listener, so the V4 candidate cannot answer.
  int dead = qx_test::free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(dead);
  setenv("ECS_CONTAINER_METADATA_URI_V4", url.c_str(), 1);
  // Too long to fit the URL buffer with "/task": skipped, never cut.
  auto srv = start_server(root.path(), "srv", "{\"default\": " + answer(kFargateTask) + "}");
  ASSERT_TRUE(srv->ready());
  // The URL is about 253 characters before "/task" is added.
  std::string long_url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/" + std::string(230, 'p');
  setenv("ECS_CONTAINER_METADATA_URI", long_url.c_str(), 1);
  EXPECT_FALSE(qel_container_is_fargate());
  EXPECT_TRUE(server_log(root.path(), "srv").empty());
  // Both variables fail, so the search goes on to the fixed address. Nothing answers there, and
  // nothing is found.
  EXPECT_EQ(log.lines_with({"QEL02203", "'http://169.254.170.2/v2/metadata'"}).size(), 1u);
  EXPECT_EQ(log.lines_with({"QEL02202", "found: 0, Fargate: 0"}).size(), 1u);
}

// Three containers. c3 has no ImageID and no networks, and it is missing from the collected list.
// c1 and c2 share one image ID, so the two Image values merge into one image entry.
const char kTask[] = R"({
  "TaskARN": "arn:aws:ecs:us-east-1:123456789012:task/cluster/abc",
  "Family": "web", "Revision": "7", "AvailabilityZone": "us-east-1a",
  "Containers": [
    {"DockerId": "c2", "DockerName": "app", "Image": "nginx:1", "ImageID": "sha256:img",
     "CreatedAt": "2024-01-01T00:00:00Z",
     "Labels": {"com.amazonaws.ecs.container-name": "app",
                "com.amazonaws.ecs.task-definition-version": "7", "flag": true,
                "ratio": 0.5, "obj": {}},
     "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.0.1.5"],
                   "PrivateDNSName": "ip-10-0-1-5.ec2.internal", "MACAddress": "0A-1B-2C-3D-4E-5F"}]},
    {"DockerId": "c1", "Image": "nginx:latest", "ImageID": "sha256:img",
     "Labels": {"io.kubernetes.container.name": "x"},
     "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.0.1.6"], "PrivateDNSName": "10.0.1.6"}]},
    {"DockerId": "c3", "Image": "busybox"}]})";

TEST_F(Ecs, TaskDocumentBecomesHostMetadata) {
  LogCapture log(root);
  // Two replies: kFargateTask for the probe, then kTask for the collection.
  auto srv = start_server(root.path(), "srv", route("/v4/t/task", {kFargateTask, kTask}));
  ASSERT_TRUE(srv->ready());
  point("ECS_CONTAINER_METADATA_URI_V4", *srv, "/v4/t");
  qel_dict::dict metadata;
  ASSERT_TRUE(qel_container_fetch_ecs_task_metadata(&metadata)) << log.text();
  EXPECT_TRUE(log.has("ECS task metadata extracted successfully"));
  // Region and account come from the ARN's fourth and fifth colon pieces. The instance ID is the
  // rest after "task/", which gives "cluster/abc".
  EXPECT_EQ(text_of(metadata, "ec2_region"), "\"us-east-1\"");
  EXPECT_EQ(text_of(metadata, "account_ids"), "[\"123456789012\"]");
  EXPECT_EQ(text_of(metadata, "ec2_account_id"), "\"123456789012\"");
  EXPECT_EQ(text_of(metadata, "ec2_instance_id"), "\"cluster/abc\"");
  // Family and Revision are joined with a colon: "web" and "7" become "web:7".
  EXPECT_EQ(text_of(metadata, "ec2_ami_id"), "\"web:7\"");
  EXPECT_EQ(text_of(metadata, "ec2_instance_type"), "\"fargate\"");
  EXPECT_EQ(text_of(metadata, "ec2_availability_zone"), "\"us-east-1a\"");
  EXPECT_EQ(text_of(metadata, "local_hostname"), "\"ip-10-0-1-5.ec2.internal\"");
  EXPECT_EQ(text_of(metadata, "public_hostname"), "missing");
  // Task addresses come in document order, so c2 comes before c1, followed by the adapter address
  // from setup.
  EXPECT_EQ(text_of(metadata, "local_ipv4"), "[\"10.0.1.5\",\"10.0.1.6\",\"192.168.5.5\"]");
  EXPECT_EQ(text_of(metadata, "local_ipv4_net"), "[\"192.168.5.0/24\"]");
  // The MAC is lowercased and its dashes become colons. c1 has no MAC, so only one is listed.
  EXPECT_EQ(text_of(metadata, "macs"), "[\"0a:1b:2c:3d:4e:5f\"]");
  const qel_dict::value* cm = get(metadata, "container_metadata");
  ASSERT_NE(cm, nullptr);
  // Containers are sorted by id. The ECS labels leave the labels map and become ecs_container_name
  // and ecs_task_def_version, with 7 as an integer. The empty object label is dropped and 0.5
  // becomes the string "0.500000". The Kubernetes label marks c1 as eks. c1's PrivateDNSName
  // equals its address, so it gets no local_hostname.
  EXPECT_EQ(dict_text(cm->dict()),
            "{containers:["
            "{id:\"c1\",image:\"sha256:img\",kubernetes_container_name:\"x\",local_ipv4:[\"10.0.1.6\"],"
            "network_mode:\"awsvpc\",orchestrator_type:\"eks\"},"
            "{created:\"2024-01-01T00:00:00Z\",ecs_container_name:\"app\",ecs_task_def_version:7,"
            "id:\"c2\",image:\"sha256:img\",labels:{flag:true,ratio:\"0.500000\"},"
            "local_hostname:\"ip-10-0-1-5.ec2.internal\",local_ipv4:[\"10.0.1.5\"],name:\"app\","
            "network_mode:\"awsvpc\",orchestrator_type:\"ecs\"}],"
            "images:[{id:\"sha256:img\",repo_tags:[\"nginx:1\",\"nginx:latest\"]}],"
            "runtime_name:\"fargate\"}");
}

// A task document that a proxy answered is refused like any other
// metadata item: nothing of it is written.
TEST_F(Ecs, TaskDocumentThroughAProxyIsRefused) {
  LogCapture log(root);
  std::string via = answer(kTask);
  // find("[[") + 1 points just after the outer bracket, so Via becomes the first header of the
  // second reply only. The probe's reply has no Via, so only the collection meets the proxy.
  via.insert(via.find("[[") + 1, "[\"Via\", \"1.1 squid\"], ");
  auto srv = start_server(root.path(), "srv",
                          "{\"routes\": {\"/v4/p/task\": [" + answer(kFargateTask) + "," + via + "]}}");
  ASSERT_TRUE(srv->ready());
  point("ECS_CONTAINER_METADATA_URI_V4", *srv, "/v4/p");
  qel_dict::dict metadata;
  EXPECT_FALSE(qel_container_fetch_ecs_task_metadata(&metadata));
  EXPECT_EQ(log.lines_with({"QEL00712E", "HTTP proxy detected while fetching metadata item '/v4/p/task'"})
                .size(),
            1u)
      << log.text();
  EXPECT_EQ(log.lines_with({"QEL02205E", "Could not extract ECS task metadata"}).size(), 1u);
  // The refusal leaves the caller's dictionary untouched, with no partial keys.
  EXPECT_EQ(metadata.elem_size(), 0);
}

// The Fargate check and the collection take the same largest document: one
// that fits is both Fargate and collected, a byte more is neither.
TEST_F(Ecs, OneSizeCapForTheCheckAndTheCollection) {
  // The cap is 1 MiB (1048576 bytes). The loop tries exactly the cap, then one byte more.
  const size_t cap = 1024 * 1024;
  for (size_t size : {cap, cap + 1}) {
    // Each size needs a fresh decision. Otherwise the first round's cached endpoint would carry
    // over to the second.
    qel_container_reset_ecs_cache();
    std::string doc = R"({"TaskARN": "arn:aws:ecs:r:1:task/abc", "Pad": ")";
    // Pads up to the target size. The two characters taken off make room for the closing quote and
    // brace, so the size check that follows holds.
    doc += std::string(size - doc.size() - 2, 'p') + "\"}";
    ASSERT_EQ(doc.size(), size);
    // A separate server name for each size keeps the two request logs apart.
    std::string name = "srv" + std::to_string(size);
    auto srv = start_server(root.path(), name, route("/v4/s/task", {doc}));
    ASSERT_TRUE(srv->ready());
    point("ECS_CONTAINER_METADATA_URI_V4", *srv, "/v4/s");
    bool fits = size == cap;
    EXPECT_EQ(qel_container_is_fargate(), fits) << size;
    qel_dict::dict metadata;
    EXPECT_EQ(qel_container_fetch_ecs_task_metadata(&metadata), fits) << size;
    // The ARN ends in task/abc, so a collected document gives "abc".
    EXPECT_EQ(text_of(metadata, "ec2_instance_id"), fits ? "\"abc\"" : "missing") << size;
  }
}

// Neither variable set: the fixed address answers, is remembered, and its
// document is collected; the keys come in the order the digest sees them.
TEST_F(Ecs, FixedAddressAnswersAndIsCollected) {
  OwnNetns netns;
  ASSERT_TRUE(netns.enter());
  LogCapture log(root);
  // The peer's fixture maps a request path to a body and its content type.
  json_t* item = json_pack("{s:{s:s,s:s}}", "/v2/metadata", "body", kTask, "content_type",
                           "application/json");
  // "o" in json_pack steals the reference to item, so releasing the fixture frees both. json_dumps
  // returns a malloc'd string, which free releases.
  json_t* fixture = json_pack("{s:s,s:o}", "cloud", "ecs", "items", item);
  char* text = json_dumps(fixture, 0);
  qx_test::write_file(root.file("fixed.json"), text);
  free(text);
  json_decref(fixture);
  qx_test::Peer srv(qx_test::python_peer(qx_http_test::peers_dir(), "metadata_server.py",
                                         {"--fixture", root.file("fixed.json"), "--log",
                                          root.file("fixed.log"), "--host", "169.254.170.2",
                                          "--port", "80"}));
  ASSERT_TRUE(srv.ready());
  // Setup left both variables unset, so the fixed address is the only candidate.
  EXPECT_TRUE(qel_container_is_fargate());
  EXPECT_EQ(log.lines_with({"QEL02203", "'http://169.254.170.2/v2/metadata'"}).size(), 1u);
  EXPECT_EQ(log.lines_with({"QEL02202", "found: 1, Fargate: 1"}).size(), 1u);
  qel_dict::dict metadata;
  ASSERT_TRUE(qel_container_fetch_ecs_task_metadata(&metadata)) << log.text();
  EXPECT_EQ(keys_of(metadata),
            "ec2_region,account_ids,ec2_account_id,ec2_instance_id,ec2_ami_id,ec2_instance_type,"
            "ec2_availability_zone,container_metadata,local_hostname,local_ipv4,local_ipv4_net,macs");
  EXPECT_EQ(keys_of(get(metadata, "container_metadata")->dict()), "containers,images,runtime_name");
  auto requests = qx_test::read_lines(root.file("fixed.log"));
  // The probe and the collection both ask for the same /v2/metadata path.
  ASSERT_EQ(requests.size(), 2u) << "one probe, one collection";
  for (const auto& r : requests) EXPECT_NE(r.find("\"path\": \"/v2/metadata\""), std::string::npos) << r;
}

// A task whose container has thousands of labels gives every one of them
// once, in key order (bench/bench_json.cpp shows the walk's cost linear in members).
TEST_F(Ecs, ManyLabelsAreAllReadInOrder) {
  // 5000 labels give base-62 names of at most three digits.
  const int count = 5000;
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string labels;
  std::set<std::string> names;
  for (int i = 0; i < count; i++) {
    std::string name;
    int n = i;
    // Writes the digits of i least significant first: 0 gives "0", 62 gives "01", and 63 gives
    // "11". Different numbers give different names.
    do name += digits[n % 62]; while (n /= 62);
    labels += (i ? ",\"" : "\"") + name + "\":\"v\"";
    // std::set keeps byte order, so the expected order puts digits before uppercase letters, and
    // uppercase before lowercase.
    names.insert(name);
  }
  std::string task = R"({"TaskARN": "arn:aws:ecs:r:1:task/abc", "Containers": [{"DockerId": "c1",
      "ImageID": "sha256:img", "Labels": {)" + labels + "}}]}";
  auto srv = start_server(root.path(), "srv", route("/v4/t/task", {kFargateTask, task}));
  ASSERT_TRUE(srv->ready());
  point("ECS_CONTAINER_METADATA_URI_V4", *srv, "/v4/t");
  qel_dict::dict metadata;
  ASSERT_TRUE(qel_container_fetch_ecs_task_metadata(&metadata));
  const qel_dict::value* cm = get(metadata, "container_metadata");
  ASSERT_NE(cm, nullptr);
  const qel_dict::value* containers = get(cm->dict(), "containers");
  ASSERT_NE(containers, nullptr);
  ASSERT_EQ(containers->list().elem_size(), 1);
  const qel_dict::value* written = get(containers->list().elem(0).dict(), "labels");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->dict().elem_size(), count);
  std::string sorted;
  for (const std::string& name : names) sorted += (sorted.empty() ? "" : ",") + name;
  EXPECT_EQ(keys_of(written->dict()), sorted) << "every label once, in key order";
}

// "Revision" as a string or an integer reads the same; none gives the
// family alone; instance ids from the ARN's sixth or seventh piece.
TEST_F(Ecs, RevisionsAndTaskArns) {
  struct Case {
    const char* doc;
    const char* ami;
    const char* instance;
  } cases[] = {
      {R"({"TaskARN": "arn:aws:ecs:r:1:task/abc", "Family": "f", "Revision": 7})", "\"f:7\"", "\"abc\""},
      {R"({"TaskARN": "arn:aws:ecs:r:1:task/abc", "Family": "f", "Revision": "7"})", "\"f:7\"", "\"abc\""},
      {R"({"TaskARN": "arn:aws:ecs:r:1:task:xyz", "Family": "f"})", "\"f\"", "\"xyz\""},
      {R"({"TaskARN": "\narn:aws:ecs:r:1:task/abc\r\nmore", "Family": "f", "Revision": ""})", "\"f\"",
       "\"abc\""},
  };
  std::string path = "/v4/r/task";
  // Only one probe reply comes before the cases. The first fetch probes and remembers the
  // endpoint, and each later fetch asks only for its own document.
  std::string script = "{\"routes\": {\"" + path + "\": [" + answer(kFargateTask);
  for (const auto& c : cases) script += "," + answer(c.doc);
  script += "]}}";
  auto srv = start_server(root.path(), "srv", script);
  ASSERT_TRUE(srv->ready());
  point("ECS_CONTAINER_METADATA_URI_V4", *srv, "/v4/r");
  // The fetches must run in the same order as the replies were scripted.
  for (const auto& c : cases) {
    qel_dict::dict metadata;
    ASSERT_TRUE(qel_container_fetch_ecs_task_metadata(&metadata)) << c.doc;
    EXPECT_EQ(text_of(metadata, "ec2_ami_id"), c.ami) << c.doc;
    EXPECT_EQ(text_of(metadata, "ec2_instance_id"), c.instance) << c.doc;
    EXPECT_EQ(text_of(metadata, "ec2_region"), "\"r\"") << c.doc;
    // None of these documents has Containers, so no container_metadata key is written.
    EXPECT_EQ(text_of(metadata, "container_metadata"), "missing") << c.doc;
  }
}

}  // namespace
