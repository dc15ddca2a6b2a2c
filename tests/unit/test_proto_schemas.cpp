// Wire-level checks of the message schemas: required fields, declared
// defaults, closed enums, field numbers and encodings that are easy to get
// wrong, and the choice of lite or full runtime per schema.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <string>
#include <type_traits>

#include "qel-proto/component_proto.piqi.pb.h"
#include "qel-proto/cri_api.pb.h"
#include "qel-proto/dict.piqi.pb.h"
#include "qel-proto/host_metadata.piqi.pb.h"
#include "qel-proto/master_proto.piqi.pb.h"
#include "qel-proto/qel_config.piqi.pb.h"
#include "qel-proto/qel_control_proto.piqi.pb.h"
#include "qel-proto/qel_health.piqi.pb.h"
#include "qel-proto/qel_proto.piqi.pb.h"
#include "qel-proto/qel_provision.piqi.pb.h"
#include "qel-proto/transport.piqi.pb.h"
#include "qel-proto/transport_config.piqi.pb.h"
#include "updater/updater_proto.piqi.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::MessageLite;

// "0a 02 76 31" -> the four bytes.
std::string hx(const char* hex) {
  // Reads hex digits in either case and skips every other character, so spaces work as separators;
  // two digits in a row make one byte, e.g. "0a 02" gives bytes 10 and 2. A trailing odd digit is
  // dropped, because a byte is only pushed once its second digit arrives.
  std::string out;
  int nibbles = 0, byte = 0;
  for (const char* p = hex; *p; p++) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
    else continue;
    // Builds the pending byte high nibble first: for "c8" it computes 12*16+8 = 200.
    byte = byte * 16 + v;
    if (++nibbles == 2) {
      out.push_back((char)byte);
      nibbles = byte = 0;
    }
  }
  return out;
}

// Works as the inverse of hx for comparisons: lowercase pairs joined by single spaces, and an
// empty string for no bytes, which is why the expected wires are written in exactly that form.
std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The full parse with the required-field check, as the agent does it; the
// runtime's own complaint about missing fields is kept off the test output.
bool parses(MessageLite* msg, const std::string& bytes) {
  // The silencer only mutes the runtime's log output while it lives. ParseFromString still clears
  // the message first, and it returns false on malformed bytes or on any required field left unset
  // at any nesting depth.
  google::protobuf::LogSilencer quiet;
  return msg->ParseFromString(bytes);
}

// A length-delimited field (short bodies only): tag byte, length, body.
std::string ld(int tag, const std::string& body) {
  // The tag and the length take one byte each. The tag must therefore fit one byte, and the body
  // must be under 128 bytes for the length to be a valid varint; e.g. ld(0x0a, five bytes) gives
  // 0a 05 followed by the body.
  return std::string(1, (char)tag) + std::string(1, (char)body.size()) + body;
}

// Uses the partial serializer so that messages still missing required fields can be rendered
// instead of tripping the required-field check.
std::string wire(const MessageLite& msg) { return to_hex(msg.SerializePartialAsString()); }

// Lite schemas carry no descriptors; the others do.
static_assert(std::is_base_of_v<MessageLite, qel_proto::header>);
// A lite class must derive from MessageLite but not from Message, so no descriptor or reflection
// is reachable from it; the asserts after these pin the full runtime for the other schemas.
static_assert(!std::is_base_of_v<Message, qel_proto::header>);
static_assert(!std::is_base_of_v<Message, qel_proto::response>);
static_assert(!std::is_base_of_v<Message, runtime::v1::ContainerStatus>);
static_assert(std::is_base_of_v<Message, qel_dict::dict>);
static_assert(std::is_base_of_v<Message, host_metadata::metadata>);
static_assert(std::is_base_of_v<Message, qel_control_proto::config_input>);
static_assert(std::is_base_of_v<Message, component_proto::component_info>);
static_assert(std::is_base_of_v<Message, master_proto::config_input>);
static_assert(std::is_base_of_v<Message, updater_proto::install_component_input>);

// ---- Packet schema -------------------------------------------------------

TEST(PacketSchema, ResponseDefaultsBeforeSetAndAfterClear) {
  qel_proto::response r;
  EXPECT_EQ(r.status(), qel_proto::response_status_ok);
  // The enumerator ok carries the number 200, so both comparisons hold.
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.protocol_error_code(), 404);
  // Proto2 defaults come back from the getters without marking the field present.
  EXPECT_FALSE(r.has_status());
  r.set_status(qel_proto::response_status_protocol_error);
  r.set_protocol_error_code(qel_proto::protocol_error_code_bad_request);
  // Clear restores the declared defaults rather than zeros, so both values set above are gone.
  r.Clear();
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.protocol_error_code(), 404);
  EXPECT_EQ(r.GetTypeName(), "qel_proto.response");
}

TEST(PacketSchema, InstanceIdAndRequestNameAreFields101And102) {
  qel_proto::response r;
  r.set_status(qel_proto::response_status_ok);
  r.set_size(0);
  r.set_instance_id("m");
  r.set_request_name("q");
  // Status 200 is field 1 with the varint c8 01. Size 0 is still written because it was set. Field
  // 101 with wire type 2 makes the tag (101<<3)|2 = 810, written as the varint aa 06, and field
  // 102 gives 818, written b2 06.
  EXPECT_EQ(wire(r), "08 c8 01 10 00 aa 06 01 6d b2 06 01 71");
}

TEST(PacketSchema, RequiredFieldsOfEachHeaderPart) {
  struct Case {
    const char* what;
    const char* bytes;
    bool ok;
  };
  // Sub-messages of a header: 0a request, 12 response, 1a message.
  const Case cases[] = {
      {"request with name", "0a 03 0a 01 61", true},
      {"request without name", "0a 02 10 05", false},
      {"message with name and instance id", "1a 06 0a 01 61 1a 01 62", true},
      {"message without instance id", "1a 03 0a 01 61", false},
      {"message without name", "1a 03 1a 01 62", false},
      {"response complete", "12 0b 08 c8 01 aa 06 01 69 b2 06 01 6e", true},
      {"response without instance id", "12 07 08 c8 01 b2 06 01 6e", false},
      {"response without request name", "12 07 08 c8 01 aa 06 01 69", false},
      {"response without status", "12 08 aa 06 01 69 b2 06 01 6e", false},
      {"request and message together", "0a 03 0a 01 61 1a 06 0a 01 61 1a 01 62", true},
      {"empty header", "", true},
      {"truncated", "0a 05 0a 01", false},
  };
  // Each case gets a fresh header. The truncated case fails on framing alone, because its declared
  // length 5 runs past the three bytes that follow.
  for (const Case& c : cases) {
    qel_proto::header h;
    EXPECT_EQ(parses(&h, hx(c.bytes)), c.ok) << c.what;
  }
  // Request and message decode side by side, so these parts are independent optional fields, not
  // members of a oneof.
  qel_proto::header both;
  ASSERT_TRUE(parses(&both, hx("0a 03 0a 01 61 1a 06 0a 01 61 1a 01 62")));
  EXPECT_TRUE(both.has_request());
  EXPECT_TRUE(both.has_message());
  // A section header that lacks its name fails; once the name comes first, the same trailing field
  // parses.
  qel_proto::section_header s;
  EXPECT_FALSE(parses(&s, hx("10 04")));
  EXPECT_TRUE(parses(&s, hx("0a 08 71 65 6c 5f 6c 6f 67 73 10 04")));
  EXPECT_EQ(s.name(), "qel_logs");
}

TEST(PacketSchema, UnlistedStatusReadsAsAbsentAndFailsTheParse) {
  // status 300, instance id "i", request name "n"
  const std::string bytes = hx("08 ac 02 aa 06 01 69 b2 06 01 6e");
  qel_proto::response r;
  EXPECT_FALSE(parses(&r, bytes));
  // The full parse reports the missing required status, while the partial parse accepts the same
  // bytes.
  ASSERT_TRUE(r.ParsePartialFromString(bytes));
  EXPECT_FALSE(r.has_status());
  EXPECT_EQ(r.status(), 200);
  // The number survives among the unknown fields, written after the known.
  EXPECT_EQ(wire(r), "aa 06 01 69 b2 06 01 6e 08 ac 02");
  // The same for an unlisted protocol error code.
  ASSERT_TRUE(r.ParsePartialFromString(hx("18 91 03")));  // 401
  // ParsePartialFromString clears the message before reading, so the earlier fields are gone. 401
  // is an unlisted code, so it again lands among the unknown fields and the getter falls back to
  // 404.
  EXPECT_FALSE(r.has_protocol_error_code());
  EXPECT_EQ(r.protocol_error_code(), 404);
}

TEST(PacketSchema, SizeAbsentAndZeroBothReadZero) {
  qel_proto::request a, b;
  ASSERT_TRUE(parses(&a, hx("0a 01 61")));
  // Presence is tracked apart from the value: an explicit zero (10 00) marks size present, while
  // an absent size stays unset, yet both read 0.
  ASSERT_TRUE(parses(&b, hx("0a 01 61 10 00")));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_FALSE(a.has_size());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(b.has_size());
}

// ---- Dictionary, host metadata and transport -------------------------------

TEST(DataSchemas, RegisteredUnderTheirFileNames) {
  // Touch each class so that its file is linked and registered.
  const Message* samples[] = {
      &qel_dict::dict::default_instance(),
      &host_metadata::metadata::default_instance(),
      &transport::uri::default_instance(),
      &transport_config::config::default_instance(),
      &qel_config::config::default_instance(),
      &qel_control_proto::config_input::default_instance(),
      &qel_provision::error_description::default_instance(),
      &qel_health::status_update::default_instance(),
      &component_proto::component_info::default_instance(),
      &master_proto::config_input::default_instance(),
      &updater_proto::error_details::default_instance(),
  };
  // Paired by position with samples. The loop runs over the length of names and uses the same
  // index into samples, so both lists need the same order and length.
  const char* names[] = {
      "dict.piqi.proto",          "host_metadata.piqi.proto",   "transport.piqi.proto",
      "transport_config.piqi.proto", "qel_config.piqi.proto",   "qel_control_proto.piqi.proto",
      "qel_provision.piqi.proto", "qel_health.piqi.proto",      "component_proto.piqi.proto",
      "master_proto.piqi.proto",  "updater_proto.piqi.proto",
  };
  // Looking each name up in generated_pool checks that the file is registered, apart from the
  // descriptor reached through each sample.
  auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (size_t i = 0; i < std::size(names); i++) {
    EXPECT_EQ(samples[i]->GetDescriptor()->file()->name(), names[i]);
    EXPECT_NE(pool->FindFileByName(names[i]), nullptr) << names[i];
  }
  const auto* hm = pool->FindFileByName("host_metadata.piqi.proto");
  // host_metadata imports exactly two files, the dictionary and transport files, in that order.
  ASSERT_EQ(hm->dependency_count(), 2);
  EXPECT_EQ(hm->dependency(0)->name(), "dict.piqi.proto");
  EXPECT_EQ(hm->dependency(1)->name(), "transport.piqi.proto");
  // No oneof in the dictionary value: every field is a plain optional.
  EXPECT_EQ(qel_dict::value::descriptor()->oneof_decl_count(), 0);
  // real_oneof_decl_count leaves out the synthetic oneofs made for proto3 optional fields, so
  // checking both counts rules out either kind.
  EXPECT_EQ(qel_dict::value::descriptor()->real_oneof_decl_count(), 0);
}

TEST(DataSchemas, DictValueEncodings) {
  qel_dict::value v;
  // An untouched message writes nothing, and the string getter returns an empty default.
  EXPECT_EQ(wire(v), "");
  EXPECT_EQ(v.str(), "");
  v.set_i(-1);
  // Field 5 is zigzag encoded under tag 28: -1 maps to 1 and 1 maps to 2, so small negative
  // numbers stay one byte long.
  EXPECT_EQ(wire(v), "28 01");
  v.set_i(1);
  EXPECT_EQ(wire(v), "28 02");
  // The minimum int is written as an expression because the literal 2147483648 does not fit an
  // int. Zigzag turns it into 4294967295, the five-byte varint ff ff ff ff 0f.
  v.set_i(-2147483647 - 1);
  EXPECT_EQ(wire(v), "28 ff ff ff ff 0f");
  qel_dict::value empty;
  ASSERT_TRUE(parses(&empty, ""));
  EXPECT_FALSE(empty.has_str());
}

TEST(DataSchemas, DictKeepsInsertionOrder) {
  qel_dict::dict d;
  // Keys are added out of alphabetical order, so any sorting during the round trip would show up.
  for (const char* k : {"z", "a", "m"}) d.add_elem()->set_key(k);
  qel_dict::dict back;
  ASSERT_TRUE(parses(&back, d.SerializeAsString()));
  ASSERT_EQ(back.elem_size(), 3);
  EXPECT_EQ(back.elem(0).key(), "z");
  EXPECT_EQ(back.elem(1).key(), "a");
  EXPECT_EQ(back.elem(2).key(), "m");
}

TEST(DataSchemas, RequiredFieldsAlsoInsideParents) {
  struct Case {
    const char* what;
    Message* msg;
    const char* bytes;
    bool ok;
  };
  // Each message object is shared by several cases. Parsing clears it first, so fields left from
  // an earlier case cannot satisfy a later case's required fields.
  qel_dict::elem elem;
  qel_dict::dict dict;
  host_metadata::metadata meta;
  transport::uri uri;
  transport::status status;
  transport_config::config config;
  // An empty data_checksum (12 00) is accepted, because a required field only needs to be present,
  // not non-empty. The nested failures show the check recursing into dictionary values, the
  // metadata status and the config endpoint.
  const Case cases[] = {
      {"elem with key", &elem, "0a 01 6b", true},
      {"elem without key", &elem, "12 00", false},
      {"dict holding an elem without key", &dict, "0a 02 12 00", false},
      {"dict nested in a value without key", &dict, "0a 0b 0a 01 6b 12 06 0a 04 0a 02 12 00", false},
      {"metadata without data_checksum", &meta, "0a 01 75", false},
      {"metadata with empty data_checksum", &meta, "12 00", true},
      {"metadata whose status lacks request_error", &meta, "12 00 2a 02 08 00", false},
      {"uri complete", &uri, "18 00 22 00", true},
      {"uri without port", &uri, "22 01 2f", false},
      {"uri without uri_ref", &uri, "18 50", false},
      {"status complete", &status, "08 00 10 00", true},
      {"status without response_code", &status, "10 00", false},
      {"status without request_error", &status, "08 00", false},
      {"config without account_id", &config, "22 08 68 6f 73 74 6d 65 74 61", false},
      {"config with nothing but account_id", &config, "0a 01 61", true},
      {"config whose endpoint lacks port", &config, "0a 01 61 1a 02 22 00", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parses(c.msg, hx(c.bytes)), c.ok) << c.what;
}

TEST(DataSchemas, UnlistedUriSchemaIsKeptButAbsent) {
  transport::uri u;
  // Schema number 3 is not a listed value, so it moves to the unknown fields and is written back
  // after the known port and uri_ref.
  ASSERT_TRUE(parses(&u, hx("08 03 18 00 22 00")));
  EXPECT_FALSE(u.has_schema());
  EXPECT_EQ(wire(u), "18 00 22 00 08 03");
  EXPECT_TRUE(transport::uri_schema_IsValid(2));
  // IsValid accepts 2 but rejects 3, which is why the parse above kept 3 out of the field.
  EXPECT_FALSE(transport::uri_schema_IsValid(3));
}

TEST(DataSchemas, ChecksumInputDoesNotDependOnTimestamp) {
  // The checksum covers a metadata holding only host_uuid and data; such a
  // message lacks data_checksum and must be written with the partial form.
  auto digest_input = [](uint64_t ts) {
    // Each call uses a different timestamp, but only host_uuid and data are copied into the second
    // message, so the serialized bytes match.
    host_metadata::metadata m;
    m.set_host_uuid("h");
    m.set_timestamp(ts);
    auto* e = m.mutable_data()->add_elem();
    e->set_key("os_type");
    e->mutable_value()->set_str("windows");
    host_metadata::metadata only;
    only.set_host_uuid(m.host_uuid());
    *only.mutable_data() = m.data();
    // The partial form skips the required-field check, which would otherwise flag the missing
    // data_checksum.
    return only.SerializePartialAsString();
  };
  EXPECT_EQ(digest_input(1), digest_input(2));
}

// ---- Control, configuration, provisioning and health ----------------------

TEST(ControlSchemas, ConfigDefaultsAndClosedEnums) {
  qel_config::config c;
  // An unset max_checkin_interval reads as its declared default of 60.
  EXPECT_EQ(c.max_checkin_interval(), 60u);
  // log_level 6, log_mode 2, compress_level 3 (unlisted)
  qel_control_proto::config_input in;
  // Compress level 3 is unlisted, so the closed enum drops it into the unknown fields and the
  // required compress_level is missing; only the partial parse succeeds.
  EXPECT_FALSE(parses(&in, hx("0a 06 08 06 10 02 20 03")));
  ASSERT_TRUE(in.ParsePartialFromString(hx("0a 06 08 06 10 02 20 03")));
  EXPECT_FALSE(in.config().has_compress_level());
  // the same with compress_level 9 and host_type 6 (unlisted)
  const std::string stored = hx("0a 08 08 06 10 02 20 09 28 06 12 02 76 31");
  // Here 9 is a listed compress level, so the config is complete. host_type 6 is unlisted but
  // optional, so the full parse passes with that field absent.
  ASSERT_TRUE(parses(&in, stored));
  EXPECT_EQ(in.config().compress_level(), qel_config::compress_level_best);
  EXPECT_FALSE(in.config().has_host_type());
  EXPECT_EQ(in.config().max_checkin_interval(), 60u);
  EXPECT_EQ(in.config_version(), "v1");
  // Stored and loaded again, the unknown host type is still there.
  qel_control_proto::config_input again;
  // The unknown host type survives serialization and a second parse: its bytes 28 06 remain in the
  // wire form even though has_host_type stays false.
  ASSERT_TRUE(parses(&again, in.SerializeAsString()));
  EXPECT_FALSE(again.config().has_host_type());
  EXPECT_NE(wire(again).find("28 06"), std::string::npos) << wire(again);
}

TEST(ControlSchemas, EnumValidityTests) {
  struct Case {
    const char* what;
    bool (*valid)(int);
    int low, high;  // range probed
    const char* accepted;  // accepted numbers within it, as letters 'a' + n
  };
  const Case cases[] = {
      {"health status", qel_health::status_IsValid, -1, 10, "abcde"},
      {"item type", qel_health::status_update_item_type_IsValid, -1, 10, "bcd"},
      {"log level", qel_config::log_level_IsValid, -1, 10, "abcdefg"},
      {"log mode", qel_config::log_mode_IsValid, -1, 10, "abc"},
      {"compress level", qel_config::compress_level_IsValid, -1, 10, "abgj"},
      {"host type", qel_config::host_type_IsValid, -1, 10, "bc"},
      {"component type", component_proto::component_type_IsValid, -1, 10, "bc"},
  };
  for (const Case& c : cases) {
    for (int n = c.low; n <= c.high; n++) {
      // Letters map to numbers by their offset from 'a', so "abgj" accepts 0, 1, 6 and 9. The n >=
      // 0 check refuses -1 before any letter lookup, and every other number from -1 to 10 must be
      // rejected.
      bool expect = n >= 0 && std::string(c.accepted).find((char)('a' + n)) != std::string::npos;
      EXPECT_EQ(c.valid(n), expect) << c.what << " " << n;
    }
  }
}

TEST(ControlSchemas, RequiredFields) {
  struct Case {
    const char* what;
    Message* msg;
    const char* bytes;
    bool ok;
  };
  qel_control_proto::idle_message idle;
  qel_control_proto::config_input cin;
  qel_control_proto::transport_config_input tin;
  qel_control_proto::get_host_metadata_output gout;
  qel_control_proto::register_error rerr;
  qel_provision::error_description prov;
  qel_health::status_update health;
  // An explicit zero satisfies a required field. A sub-message that is set but empty still fails
  // when it has required fields of its own, as with the empty transport config and metadata. A
  // health item of type 4 is unlisted, so its required type ends up absent.
  const Case cases[] = {
      {"idle without timeout", &idle, "", false},
      {"idle with timeout 0", &idle, "08 00", true},
      {"config_input without config", &cin, "12 01 76", false},
      {"config without log_mode", &cin, "0a 04 08 02 20 00", false},
      {"config without log_level", &cin, "0a 04 10 00 20 00", false},
      {"config complete", &cin, "0a 06 08 02 10 00 20 00", true},
      {"transport input with version only", &tin, "12 01 76", true},
      {"transport input without account_id", &tin, "0a 00", false},
      {"metadata output without metadata", &gout, "", false},
      {"metadata output whose metadata lacks checksum", &gout, "0a 00", false},
      {"register error without reason", &rerr, "", false},
      {"provision error without description", &prov, "0a 05 61 67 65 6e 74 12 01 63", false},
      {"provision error complete", &prov, "0a 00 12 00 1a 00 20 1e", true},
      {"health without timestamp", &health, "08 00", false},
      {"health with an item lacking details", &health, "08 00 10 01 1a 02 08 01", false},
      {"health item type 4", &health, "08 00 10 01 1a 05 08 04 12 01 78", false},
      {"health complete", &health, "08 02 10 01 1a 05 08 01 12 01 78", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parses(c.msg, hx(c.bytes)), c.ok) << c.what;
  // Reparses the version-only input so each part's presence can be checked: the optional config
  // stays absent while the version is set.
  ASSERT_TRUE(parses(&tin, hx("12 01 76")));
  EXPECT_FALSE(tin.has_config());
  EXPECT_TRUE(tin.has_config_version());
}

TEST(ControlSchemas, CheckinAndIdleEncodings) {
  qel_control_proto::checkin_message m;
  m.set_app_version("2.26.0");
  // The empty string is written as 22 00 because it was set; proto2 writes every set field, even
  // an empty one.
  m.set_qel_version("");
  m.set_platform("Windows-i386");
  EXPECT_EQ(wire(m),
            "1a 06 32 2e 32 36 2e 30 22 00 2a 0c 57 69 6e 64 6f 77 73 2d 69 33 38 36");
  qel_control_proto::idle_message idle;
  // The five-byte varint decodes to 4294967295, the largest 32-bit unsigned value, and the timeout
  // getter returns it intact.
  ASSERT_TRUE(parses(&idle, hx("08 ff ff ff ff 0f")));
  EXPECT_EQ(idle.timeout(), 4294967295u);
}

// ---- Component description -------------------------------------------------

TEST(ComponentSchema, CodeListsAreUnpackedAndPackedIsAccepted) {
  component_proto::component_command c;
  c.set_command_line("x");
  c.add_success_codes(0);
  c.add_success_codes(3010);
  // Unpacked: each code gets its own tag 18, and 3010 becomes the varint c2 17 (66 plus 23 times
  // 128).
  EXPECT_EQ(wire(c), "0a 01 78 18 00 18 c2 17");
  component_proto::component_command packed;
  // The parser also accepts the packed form for the same field, tag 1a with a length. The reboot
  // codes in 22 02 e9 0c decode to 105 + 12*128 = 1641.
  ASSERT_TRUE(parses(&packed, hx("0a 01 78 1a 03 00 c2 17 22 02 e9 0c")));
  ASSERT_EQ(packed.success_codes_size(), 2);
  EXPECT_EQ(packed.success_codes(1), 3010u);
  ASSERT_EQ(packed.reboot_codes_size(), 1);
  EXPECT_EQ(packed.reboot_codes(0), 1641u);
  // The descriptor shows the field itself is declared unpacked, which matches the per-element form
  // written above.
  EXPECT_FALSE(component_proto::component_command::descriptor()
                   ->FindFieldByName("success_codes")->is_packed());
}

TEST(ComponentSchema, NewInfoIsExecutableWithEmptyFile) {
  component_proto::component_info info;
  EXPECT_EQ(info.type(), component_proto::executable);
  EXPECT_FALSE(info.has_file());
  // Reading file() returns the default sub-message without creating one, so has_file is still
  // false afterwards.
  EXPECT_EQ(info.file().name(), "");
  EXPECT_FALSE(info.has_file());
}

TEST(ComponentSchema, RequiredFieldsChecksRecurse) {
  // name "n", type 2, version "1", file {name "f", sha1 "s"}
  const std::string base = "0a 01 6e 10 02 1a 01 31 22 06 0a 01 66 12 01 73";
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"complete", base, true},
      {"type 3", "0a 01 6e 10 03 1a 01 31 22 06 0a 01 66 12 01 73", false},
      {"no type", "0a 01 6e 1a 01 31 22 06 0a 01 66 12 01 73", false},
      {"no file", "0a 01 6e 10 02 1a 01 31", false},
      {"file without sha1", "0a 01 6e 10 02 1a 01 31 22 03 0a 01 66", false},
      {"other file without name", base + " 2a 03 12 01 73", false},
      {"source without port", base + " 2a 0a 0a 01 67 12 01 73 1a 02 22 00", false},
      {"dep without name", base + " 32 00", false},
      {"version command without line", base + " 3a 02 18 00", false},
      {"stop command without line", base + " 5a 00", false},
      {"install command with no codes", base + " 42 03 0a 01 63", true},
  };
  for (const Case& c : cases) {
    component_proto::component_info info;
    // hx needs a C string. Each appended part starts with a space, which hx skips, so base plus a
    // suffix forms one byte sequence.
    EXPECT_EQ(parses(&info, hx(c.bytes.c_str())), c.ok) << c.what;
  }
  // A bad type also fails every message that holds the description.
  const std::string bad = hx("0a 01 6e 10 07 1a 01 31 22 06 0a 01 66 12 01 73");
  // Type 7 is unlisted, so in any holder the description loses its required type and the holder's
  // full parse fails.
  master_proto::config_input master;
  // ld builds the client entry: name "a", instance_count 1 and the bad description under field 3,
  // all wrapped as field 1 of the config.
  EXPECT_FALSE(parses(&master, ld(0x0a, hx("0a 01 61 10 01") + ld(0x1a, bad))));
  updater_proto::install_component_input install;
  EXPECT_FALSE(parses(&install, ld(0x0a, bad)));
  // The partial parse still reads the description, with the unlisted type left out.
  ASSERT_TRUE(install.ParsePartialFromString(ld(0x0a, bad)));
  EXPECT_FALSE(install.info().has_type());
}

// ---- Master schema -----------------------------------------------------------

TEST(MasterSchema, Encodings) {
  master_proto::config_error_details e;
  e.set_reason("r");
  e.add_missing_components("c");
  // missing_components is field 101, written with the two-byte tag aa 06 like field 101 of the
  // packet schema.
  EXPECT_EQ(wire(e), "0a 01 72 aa 06 01 63");
  master_proto::execute_output out;
  out.set_exit_code(-1);
  out.set_standard_output("");
  out.set_standard_error("");
  // -1 is written as 01, so exit_code is zigzag encoded; the empty outputs are written because
  // they were set.
  EXPECT_EQ(wire(out), "08 01 12 00 1a 00");
}

TEST(MasterSchema, RequiredFields) {
  struct Case {
    const char* what;
    Message* msg;
    const char* bytes;
    bool ok;
  };
  master_proto::config_input config;
  master_proto::restart_client_input restart;
  master_proto::restart_clients_of_type_input restart_type;
  master_proto::rollback_input rollback;
  master_proto::reprovision_input reprovision;
  master_proto::execute_input exec;
  master_proto::execute_output out;
  master_proto::error_details err;
  // A client with an incomplete info fails the whole config even though info itself is optional; a
  // config with no clients at all passes.
  const Case cases[] = {
      {"config with no clients", &config, "", true},
      {"client without info", &config, "0a 05 0a 01 61 10 02", true},
      {"client without instance_count", &config, "0a 03 0a 01 61", false},
      {"client with an incomplete info", &config, "0a 09 0a 01 61 10 01 1a 02 0a 00", false},
      {"restart without name", &restart, "", false},
      {"restart of type without name", &restart_type, "", false},
      {"rollback without name", &rollback, "", false},
      {"reprovision without key", &reprovision, "", false},
      {"reprovision with key", &reprovision, "0a 01 6b", true},
      {"execute without command line", &exec, "12 01 64", false},
      {"execute output without stderr", &out, "08 01 12 00", false},
      {"error without reason", &err, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parses(c.msg, hx(c.bytes)), c.ok) << c.what;
}

// ---- Container runtime interface subset ----------------------------------------

TEST(CriSchema, EncodingsAndDefaults) {
  runtime::v1::VersionRequest v;
  v.set_version("v1");
  EXPECT_EQ(wire(v), "0a 02 76 31");
  // GetTypeName is available on MessageLite, so the lite class still reports its full proto name.
  EXPECT_EQ(v.GetTypeName(), "runtime.v1.VersionRequest");
  runtime::v1::ContainerStatus zero;
  zero.set_state(runtime::v1::CONTAINER_CREATED);
  // A proto3 scalar set to zero writes nothing, so the empty wire below also means
  // CONTAINER_CREATED is number 0.
  zero.set_exit_code(0);
  EXPECT_EQ(wire(zero), "");  // zero values are not written
  runtime::v1::ContainerStatusResponse r;
  ASSERT_TRUE(parses(&r, ""));
  EXPECT_EQ(r.status().id(), "");
  // An absent sub-message reads as its default instance, with empty strings and the zero
  // enumerator.
  EXPECT_EQ(r.status().state(), runtime::v1::CONTAINER_CREATED);
  runtime::v1::ListContainersResponse list;
  ASSERT_TRUE(parses(&list, ""));
  EXPECT_EQ(list.containers_size(), 0);
}

TEST(CriSchema, LinuxAndNamespaceAccessorsCompileAndRoundTrip) {
  runtime::v1::PodSandboxStatus s;
  s.set_id("p");
  // The generated accessor is named namespace_ with a trailing underscore, because namespace is a
  // C++ keyword.
  s.mutable_metadata()->set_namespace_("kube-system");
  s.mutable_linux()->mutable_namespaces()->mutable_options()->set_network(runtime::v1::NODE);
  (*s.mutable_labels())["app"] = "web";
  runtime::v1::PodSandboxStatus back;
  ASSERT_TRUE(parses(&back, s.SerializeAsString()));
  EXPECT_TRUE(back.has_linux());
  EXPECT_EQ(back.linux().namespaces().options().network(), runtime::v1::NODE);
  EXPECT_EQ(back.metadata().namespace_(), "kube-system");
  EXPECT_EQ(back.labels().at("app"), "web");
  // linux = 6 > namespaces = 1 > options = 2 > network = 1 (NODE = 2)
  runtime::v1::PodSandboxStatus only_linux;
  only_linux.mutable_linux()->mutable_namespaces()->mutable_options()->set_network(
      runtime::v1::NODE);
  // Each length counts the bytes after it: 32 06 wraps six bytes, 0a 04 wraps four, and 12 02
  // wraps two.
  EXPECT_EQ(wire(only_linux), "32 06 0a 04 12 02 08 02");
}

TEST(CriSchema, NewerFieldsAndEnumValuesAreKept) {
  // id "c", state 7 (open enum), field 16 (length-delimited "x")
  const std::string bytes = hx("0a 01 63 18 07 82 01 01 78");
  runtime::v1::ContainerStatus s;
  ASSERT_TRUE(parses(&s, bytes));
  EXPECT_EQ(s.id(), "c");
  // The enum is open, so the unlisted 7 is stored in the field itself rather than among the
  // unknown fields.
  EXPECT_EQ((int)s.state(), 7);
  // Known fields are written in field order and the unknown field 16 after them, which reproduces
  // the input byte for byte.
  EXPECT_EQ(s.SerializeAsString(), bytes);
}

TEST(CriSchema, InvalidUtf8FailsTheParse) {
  struct Case {
    const char* what;
    const char* bytes;
  };
  const Case cases[] = {
      {"string field", "0a 02 c3 28"},
      {"map value", "62 07 0a 01 6b 12 02 ff fe"},
      {"map key", "62 05 0a 01 ff 12 00"},
  };
  // Proto3 string fields, map keys and map values included, are checked for valid UTF-8 while
  // parsing. In these cases c3 needs a continuation byte but is followed by 28, and ff and fe
  // never occur in UTF-8.
  for (const Case& c : cases) {
    runtime::v1::ContainerStatus s;
    EXPECT_FALSE(parses(&s, hx(c.bytes))) << c.what;
  }
  runtime::v1::ContainerStatus ok;
  // e2 82 ac is a well-formed three-byte UTF-8 sequence, so a map entry of the same shape parses.
  EXPECT_TRUE(parses(&ok, hx("62 08 0a 01 6b 12 03 e2 82 ac")));
}

// ---- Updater schema ---------------------------------------------------------------

TEST(UpdaterSchema, RequiredFieldsStrictAndClear) {
  updater_proto::install_component_input in;
  EXPECT_FALSE(parses(&in, hx("10 01")));                    // no info
  EXPECT_FALSE(parses(&in, hx("0a 05 0a 01 6e 10 01")));     // incomplete info
  // info {name "n", type 1, version "1", file {name "f", sha1 "s"}}, strict false
  ASSERT_TRUE(parses(&in, hx("0a 10 0a 01 6e 10 01 1a 01 31 22 06 0a 01 66 12 01 73 10 00")));
  // strict was sent as an explicit false, so it counts as present even though its value is false.
  EXPECT_TRUE(in.has_strict());
  EXPECT_FALSE(in.strict());
  // Clear removes presence as well as values; after it, the info getter returns an empty default.
  in.Clear();
  EXPECT_FALSE(in.has_strict());
  EXPECT_FALSE(in.has_info());
  EXPECT_EQ(in.info().name(), "");

  updater_proto::update_agent_input agent;
  // The first input stops after field 1 and fails; adding field 2 completes it.
  EXPECT_FALSE(parses(&agent, hx("0a 06 6d 61 73 74 65 72")));
  EXPECT_TRUE(parses(&agent, hx("0a 06 6d 61 73 74 65 72 12 01 32")));
  updater_proto::remove_component_input remove;
  // An empty input fails, so remove_component_input has at least one required field.
  EXPECT_FALSE(parses(&remove, ""));

  updater_proto::error_details err;
  err.set_reason("");
  // A reason that is set but empty is still written, as 0a 00.
  EXPECT_EQ(wire(err), "0a 00");
}

}  // namespace
