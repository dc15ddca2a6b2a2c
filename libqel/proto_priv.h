// Inside the packet layer only (proto.cpp, proto_io.cpp, proto_session.cpp):
// the process-wide state of building, sending and receiving packets.
#pragma once
#include <cstdint>

#include "libqel/buffer.h"
#include "libqel/compress.h"
#include "libqel/proto.h"
#include "qel-proto/qel_proto.piqi.pb.h"

struct proto_state {
  qel_buffer send;
  qel_buffer recv;
  int64_t payload_count;  // bytes handed to the compressor for this packet
  qel_compress* compress;
  bool ready;             // a packet was built and not yet sent
  bool last_post_large;         // the last packet posted was longer than 8 MiB
  qel_proto::header build;
  qel_proto::header received;
  qel_proto::section_header section;
  char* instance_id;
  const qel_proto_io* io;
};

proto_state& proto();
int64_t proto_now();
