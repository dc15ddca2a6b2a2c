// Test helper: a table of filled-in schema messages, so that the Python peers'
// generated classes can be checked against the C++ ones on real bytes.
//
//   proto_roundtrip list               names of the cases, one per line
//   proto_roundtrip write NAME         the C++ encoding of case NAME, in hex
//   proto_roundtrip check NAME HEX     parses HEX (required fields checked)
//                                      and compares it with case NAME
// Exit status: 0 match, 1 parse failure or mismatch, 2 usage error.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "qel-proto/cri_api.pb.h"
#include "qel-proto/host_metadata.piqi.pb.h"
#include "qel-proto/master_proto.piqi.pb.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "qel-proto/qel_health.piqi.pb.h"
#include "qel-proto/qel_proto.piqi.pb.h"
#include "qel-proto/qel_provision.piqi.pb.h"
#include "updater/updater_proto.piqi.pb.h"

using google::protobuf::MessageLite;
namespace cri = runtime::v1;

namespace {

// One entry of the case table: the fully qualified message name used on the command line and a
// factory that builds a fresh filled-in message on each call, so write and check never share a
// message.
struct Case {
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> make;  // filled-in message
};

// Builds a default T, lets the filler set its fields and returns it as MessageLite, so every case
// fits one factory type; T is deduced from the filler's parameter.
template <class T>
std::unique_ptr<MessageLite> fill(void (*f)(T*)) {
  auto m = std::make_unique<T>();
  f(m.get());
  return m;
}

// A zero schema or a null host leaves that field unset, so a case can carry absent optional
// fields; port and uri_ref are always set, even to 0.
void set_uri(transport::uri* u, int schema, const char* host, uint32_t port, const char* ref) {
  if (schema) u->set_schema((transport::uri_schema)schema);
  if (host) u->set_host(host);
  u->set_port(port);
  u->set_uri_ref(ref);
}

// Appends one key with a string value; keys are not checked, so two calls with one key give two
// elements.
void add_str(qel_dict::dict* d, const char* key, const char* text) {
  auto* e = d->add_elem();
  e->set_key(key);
  e->mutable_value()->set_str(text);
}

void response(qel_proto::response* r) {
  // A protocol-error response with size 0 and both error fields set, naming the request it
  // answers.
  r->set_status(qel_proto::response_status_protocol_error);
  r->set_size(0);
  r->set_protocol_error_code(qel_proto::protocol_error_code_bad_request);
  r->set_protocol_error_details("bad input");
  r->set_instance_id("master");
  r->set_request_name("qel_config");
}

// Fills both the request and the message part of one header, each with its own size.
void header(qel_proto::header* h) {
  h->mutable_request()->set_name("master_config");
  h->mutable_request()->set_size(12);
  h->mutable_message()->set_name("qel_idle");
  h->mutable_message()->set_size(2);
  h->mutable_message()->set_instance_id("ctl");
}

void metadata(host_metadata::metadata* m) {
  m->set_host_uuid("6f1c");
  std::string sum;
  // Twenty checksum bytes 0, 13, 26 up to 247 (19 * 13); values above 127 are kept as single
  // bytes, so bytes outside ASCII are covered.
  for (int i = 0; i < 20; i++) sum.push_back((char)(i * 13));
  m->set_data_checksum(sum);
  m->set_timestamp(1700000000);
  auto* d = m->mutable_data();
  // The dict holds one value of each kind: string, negative integer, boolean, list, nested dict
  // and an empty value.
  add_str(d, "os_type", "windows");
  auto* e = d->add_elem();
  e->set_key("count");
  e->mutable_value()->set_i(-5);
  e = d->add_elem();
  e->set_key("ok");
  e->mutable_value()->set_b(true);
  e = d->add_elem();
  e->set_key("addrs");
  e->mutable_value()->mutable_list()->add_elem()->set_str("10.0.0.1");
  e->mutable_value()->mutable_list()->add_elem()->set_str("fe80::1");
  e = d->add_elem();
  e->set_key("nested");
  add_str(e->mutable_value()->mutable_dict(), "k", "");
  e = d->add_elem();
  e->set_key("empty");
  e->mutable_value();  // present but holding nothing
  auto* s = m->mutable_transport_status();
  s->set_response_code(202);
  s->set_request_error(0);
  s->set_details("accepted");
}

void transport_input(qel_control_proto::transport_config_input* in) {
  auto* c = in->mutable_config();
  c->set_account_id("acct-1");
  add_str(c->mutable_request_headers(), "X-Token", "t");
  set_uri(c->add_endpoints(), transport::https, "ingest.example.invalid", 443, "/v1");
  // The second endpoint has neither schema nor host, only port 0 and a path.
  set_uri(c->add_endpoints(), 0, nullptr, 0, "/data");
  c->add_enabled_types("hostmeta");
  in->set_config_version("7");
}

void config_input(qel_control_proto::config_input* in) {
  auto* c = in->mutable_config();
  c->set_log_level(qel_config::debug);
  c->set_log_mode(qel_config::log_mode_syslog);
  c->set_log_buf_size(65536);
  c->set_compress_level(qel_config::compress_level_best);
  c->set_host_type(qel_config::host_type_amazon_ec2);
  c->set_max_checkin_interval(120);
  c->set_brimvale_masquerade_enabled(true);
  in->set_config_version("cfg-3");
}

void checkin(qel_control_proto::checkin_message* m) {
  m->set_qel_config_version("cfg-3");
  m->set_app_version("2.26.0");
  m->set_qel_version("");
  m->set_platform("Windows-i386");
  m->set_transport_config_version("7");
}

void health(qel_health::status_update* h) {
  h->set_status(qel_health::STATUS_WARNING);
  h->set_timestamp(1700000001);
  // Two items of different types; repeated fields are compared in the order they were added.
  auto* i = h->add_item();
  i->set_type(qel_health::WARNING_UPDATE);
  i->set_details("disk low");
  i = h->add_item();
  i->set_type(qel_health::INFO_UPDATE);
  i->set_details("restarted");
}

void provision(qel_provision::error_description* e) {
  e->set_originator("ostrel");
  e->set_error_code("request_error");
  e->set_description("try later");
  e->set_retry_wait_hint(30);
  e->set_retry_timeout(600);
}

void package_info(component_proto::component_info* info) {
  info->set_name("tarvo");
  info->set_type(component_proto::package);
  info->set_version("1.2.3");
  info->mutable_file()->set_name("a.msi");
  // The two files' sha1 texts differ only in letter case, and the byte comparison in check tells
  // them apart.
  info->mutable_file()->set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  set_uri(info->mutable_file()->add_sources(), transport::http, "dl.invalid", 8080, "/a.msi");
  auto* f = info->add_other_files();
  f->set_name("b.cfg");
  f->set_sha1("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  info->add_deps()->set_name("base");
  auto* c = info->add_version_command();
  c->set_command_line("ver &n");
  c->add_success_codes(0);
  c = info->add_install_command();
  c->set_command_line("msiexec /i &p");
  c->set_input("y\n");
  c->add_success_codes(0);
  // Across the commands the success-code lists have zero, one or two entries, and only the install
  // command has input and reboot codes.
  c->add_success_codes(3010);
  c->add_reboot_codes(1641);
  info->add_stop_command()->set_command_line("stop");
  c = info->add_start_command();
  c->set_command_line("start");
  c->add_success_codes(0);
}

void master_config(master_proto::config_input* in) {
  auto* c = in->add_client();
  c->set_name("tarvo");
  c->set_instance_count(2);
  package_info(c->mutable_info());
  // The second client sets only its name and an instance count of 0, with no info.
  c = in->add_client();
  c->set_name("kelmo-remote");
  c->set_instance_count(0);
  in->set_config_version("m-9");
}

void execute_output(master_proto::execute_output* o) {
  o->set_exit_code(-1);
  o->set_standard_output("");
  o->set_standard_error("not found");
}

void config_error(master_proto::config_error_details* e) {
  e->set_reason(
      "Unable to apply config, the following components are not installed or have a "
      "problem: a, b");
  e->add_missing_components("a");
  e->add_missing_components("b");
}

void install(updater_proto::install_component_input* in) {
  auto* info = in->mutable_info();
  info->set_name("master");
  info->set_type(component_proto::executable);
  info->set_version("2.27.0");
  info->mutable_file()->set_name("qx-master.exe");
  info->mutable_file()->set_sha1("0123456789abcdef0123456789abcdef01234567");
  set_uri(info->mutable_file()->add_sources(), transport::https, nullptr, 0,
          "/agent/qx-master.exe");
  in->set_strict(false);
}

void update_agent(updater_proto::update_agent_input* in) {
  in->set_name("master");
  in->set_version("2.27.0");
}

void pod(cri::PodSandboxStatusResponse* r) {
  auto* s = r->mutable_status();
  s->set_id("pod1");
  s->mutable_metadata()->set_name("web");
  s->mutable_metadata()->set_uid("u1");
  s->mutable_metadata()->set_namespace_("default");
  s->mutable_metadata()->set_attempt(1);
  s->set_state(cri::SANDBOX_NOTREADY);
  // A value above 2^32, so the wide integer encoding is exercised.
  s->set_created_at(1700000000000000000);
  s->mutable_network()->set_ip("10.1.0.5");
  s->mutable_network()->add_additional_ips()->set_ip("fd00::5");
  auto* o = s->mutable_linux()->mutable_namespaces()->mutable_options();
  o->set_network(cri::NODE);
  o->set_pid(cri::CONTAINER);
  o->set_ipc(cri::POD);
  o->set_target_id("c9");
  (*s->mutable_labels())["app"] = "web";
  (*s->mutable_labels())["tier"] = "front";
  (*s->mutable_annotations())["a"] = "b";
  // Labels, annotations and info are maps, whose entry order on the wire is not fixed; canonical
  // is what makes them comparable.
  s->set_runtime_handler("runc");
  (*r->mutable_info())["info"] = "{\"pid\":1}";
}

void containers(cri::ListContainersResponse* r) {
  auto* c = r->add_containers();
  c->set_id("c1");
  c->set_pod_sandbox_id("pod1");
  c->mutable_metadata()->set_name("nginx");
  c->mutable_image()->set_image("nginx:1");
  (*c->mutable_image()->mutable_annotations())["k"] = "v";
  c->set_image_ref("sha256:ab");
  c->set_state(cri::CONTAINER_RUNNING);
  c->set_created_at(5);
  (*c->mutable_labels())["l"] = "1";
  c = r->add_containers();
  c->set_id("c2");
  // The second container sets only id and state, leaving metadata and image absent.
  c->set_state(cri::CONTAINER_EXITED);
}

void container_status(cri::ContainerStatusResponse* r) {
  auto* s = r->mutable_status();
  s->set_id("c1");
  s->mutable_metadata()->set_name("nginx");
  s->set_state(cri::CONTAINER_RUNNING);
  s->set_created_at(1);
  s->set_started_at(2);
  // A negative exit code, which an int32 field encodes as a ten-byte varint.
  s->set_exit_code(-3);
  s->mutable_image()->set_image("nginx:1");
  s->set_image_ref("sha256:ab");
  s->set_reason("r");
  s->set_message("m");
  (*s->mutable_labels())["a"] = "1";
  (*s->mutable_annotations())["b"] = "2";
  auto* m = s->add_mounts();
  m->set_container_path("/data");
  m->set_host_path("/srv");
  m->set_readonly(true);
  m->set_propagation(cri::PROPAGATION_BIDIRECTIONAL);
  s->set_log_path("/var/log/c1");
  (*r->mutable_info())["info"] = "{\"pid\":42}";
}

void image(cri::ImageStatusResponse* r) {
  auto* i = r->mutable_image();
  i->set_id("sha256:ab");
  i->add_repo_tags("nginx:1");
  i->add_repo_tags("nginx:latest");
  i->add_repo_digests("nginx@sha256:cd");
  i->set_size(187000000);
  // uid is a wrapper message set to 0, so it is present although its value is the default.
  i->mutable_uid()->set_value(0);
  i->mutable_spec()->set_image("nginx:1");
  i->set_pinned(true);
  (*r->mutable_info())["info"] = "{}";
}

// Looked up by exact name; find_case returns the first match, so a repeated name would hide the
// later entry. Each lambda calls fill anew, so every make returns a fresh message.
const Case cases[] = {
    {"qel_proto.response", [] { return fill(response); }},
    {"qel_proto.header", [] { return fill(header); }},
    {"host_metadata.metadata", [] { return fill(metadata); }},
    {"qel_control_proto.transport_config_input", [] { return fill(transport_input); }},
    {"qel_control_proto.config_input", [] { return fill(config_input); }},
    {"qel_control_proto.checkin_message", [] { return fill(checkin); }},
    {"qel_health.status_update", [] { return fill(health); }},
    {"qel_provision.error_description", [] { return fill(provision); }},
    {"master_proto.config_input", [] { return fill(master_config); }},
    {"master_proto.execute_output", [] { return fill(execute_output); }},
    {"master_proto.config_error_details", [] { return fill(config_error); }},
    {"updater_proto.install_component_input", [] { return fill(install); }},
    {"updater_proto.update_agent_input", [] { return fill(update_agent); }},
    {"runtime.v1.PodSandboxStatusResponse", [] { return fill(pod); }},
    {"runtime.v1.ListContainersResponse", [] { return fill(containers); }},
    {"runtime.v1.ContainerStatusResponse", [] { return fill(container_status); }},
    {"runtime.v1.ImageStatusResponse", [] { return fill(image); }},
};

// Deterministic encoding (map entries sorted), so that two equal messages
// give equal bytes whatever the order their maps were filled in.
std::string canonical(const MessageLite& m) {
  std::string out;
  {
    // The streams live in their own scope because the coded stream finishes writing into out only
    // when destroyed; returning earlier would give truncated bytes.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    // Partial serialization writes even when required fields are missing, so a comparison never
    // fails on that alone.
    m.SerializePartialToCodedStream(&coded);
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first: the byte 0xA7 becomes "a7".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool from_hex(const char* hex, std::string* out) {
  size_t n = strlen(hex);
  // An odd count of digits is rejected outright, since the last byte would lack its low digit.
  if (n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end;
    unsigned long v = strtoul(pair, &end, 16);
    // strtoul skips leading spaces and accepts a sign, so isxdigit on the first character rejects
    // pairs like " a" or "+a"; a leftover end character catches a bad second digit, as in "a?" or
    // "0x".
    if (*end || !isxdigit((unsigned char)pair[0])) return false;
    // Bytes already pushed stay in out when a later pair fails; check then discards them.
    out->push_back((char)v);
  }
  return true;
}

// Linear search by exact name; null for an unknown name, which main turns into the usage message.
const Case* find_case(const char* name) {
  for (const Case& c : cases)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

int check(const Case& c, const char* hex) {
  std::string bytes;
  // Bad hex is a usage error with exit 2, not a mismatch.
  if (!from_hex(hex, &bytes)) {
    fprintf(stderr, "not hex\n");
    return 2;
  }
  auto want = c.make();
  // New gives an empty message of the case's own type to parse into.
  std::unique_ptr<MessageLite> got(want->New());
  // ParseFromString fails on malformed bytes and also when required fields are missing after
  // parsing.
  if (!got->ParseFromString(bytes)) {
    fprintf(stderr, "%s: parse failed\n", c.name);
    return 1;
  }
  // Both sides are re-encoded canonically, so map entries filled in another order still match,
  // while repeated fields must keep the same order.
  if (canonical(*got) != canonical(*want)) {
    fprintf(stderr, "%s differs:\n got  %s\n want %s\n", c.name, to_hex(canonical(*got)).c_str(),
            to_hex(canonical(*want)).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "list") == 0) {
    for (const Case& c : cases) printf("%s\n", c.name);
    return 0;
  }
  // An unknown name leaves c null, so write and check fall through to the usage message with exit
  // 2.
  const Case* c = argc >= 3 ? find_case(argv[2]) : nullptr;
  if (c && argc == 3 && strcmp(argv[1], "write") == 0) {
    auto m = c->make();
    // Guards the case table itself: a case missing a required field is reported instead of
    // written.
    if (!m->IsInitialized()) {
      fprintf(stderr, "%s: case lacks required fields\n", c->name);
      return 1;
    }
    // write uses plain serialization, not canonical, so map entries may come in any order; check
    // compares canonical forms, so that order does not matter there.
    printf("%s\n", to_hex(m->SerializeAsString()).c_str());
    return 0;
  }
  // check needs exactly four arguments; extra ones also end in the usage message.
  if (c && argc == 4 && strcmp(argv[1], "check") == 0) return check(*c, argv[3]);
  fprintf(stderr, "usage: proto_roundtrip list | write NAME | check NAME HEX\n");
  return 2;
}
