// Test support for the packet layer: a session stand-in that records every
// post and serves a scripted answer body, and a decoder of posted packets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qel-proto/qel_proto.piqi.pb.h"

struct qel_socket;

namespace qx_test {

struct FakeSession {
  struct Post {
    std::string body;
    std::string encoding;  // "deflate" or ""
    std::string path;      // "" for the connection's own path
  };
  std::vector<Post> posts;
  int fail_posts = 0;      // the next this many posts fail
  std::string answer;      // body the next receive_packet reads
  int64_t answer_length = -1;  // what the session reports; -1: answer.size()
  size_t chunk = 7;        // bytes handed out per read, to exercise partial reads
  size_t answer_pos = 0;
  int after_posts = 0;     // successful posts reported to the redirect hook
};

// Installs a fresh fake under the packet layer and returns it; conn() is
// the connection pointer to pass.
FakeSession& install_fake_session();
qel_socket* fake_conn();

struct WireSection {
  std::string name;
  std::string data;
};
struct WirePacket {
  qel_proto::header header;
  std::string payload;
  std::vector<WireSection> sections;
};
// Inflates when asked, then splits a packet; false (with a reason in *why)
// when the bytes are not a well-formed packet.
bool decode_packet(const std::string& body, bool inflate, WirePacket* out, std::string* why);
// Inflates one whole zlib stream; "<inflate failed>" when the data is not
// exactly one complete stream (also when bytes follow its end).
std::string inflate_all(const std::string& deflated);
// The texts of log records in a "qel_logs" section's data.
std::vector<std::string> log_record_texts(const std::string& data);
// Every record text the log ring holds now, oldest first; empties the ring.
std::vector<std::string> drain_log_ring();

// Packet bytes: 1, 0, BE32 header length, header, payload, then sections.
std::string frame_packet(const qel_proto::header& header, const std::string& payload,
                         const std::vector<WireSection>& sections = {});

}  // namespace qx_test
