// The HTTP/2 side of the scripted peer (gRPC answers), over nghttp2: every
// stream that ends its request gets the next answer as its body, then the
// trailer "grpc-status: 0"; with the script used up the connection closes.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "fuzz/support/fuzz_peer.h"

namespace qx_fuzz {

namespace {

// Shared by every nghttp2 callback through the session's user pointer; `done` is set once the
// script runs out and ends the read loop in `answer_h2`.
struct h2_conn {
  Peer* peer;
  int fd;
  bool done;
  std::map<int32_t, std::string> paths;   // request path per stream
  std::map<int32_t, std::string> bodies;  // answer body left per stream
  std::function<bool(const std::string&, std::string*)> next;
};

ssize_t send_cb(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  h2_conn* c = (h2_conn*)user;
  // `MSG_NOSIGNAL` turns a closed client into an error instead of SIGPIPE, and the error is
  // reported as a callback failure, which makes `nghttp2_session_send` fail and ends the loop.
  ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL);
  return n < 0 ? NGHTTP2_ERR_CALLBACK_FAILURE : n;
}

int header_cb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  h2_conn* c = (h2_conn*)user;
  // Only the `:path` header is kept, per stream; `frame_cb` hands it to `next_answer` as the
  // request's record, and a stream without one records an empty string.
  if (namelen == 5 && memcmp(name, ":path", 5) == 0)
    c->paths[frame->hd.stream_id] = std::string((const char*)value, valuelen);
  return 0;
}

ssize_t body_cb(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                uint32_t* flags, nghttp2_data_source*, void* user) {
  h2_conn* c = (h2_conn*)user;
  std::string& body = c->bodies[stream_id];
  // The body goes out in slices no longer than nghttp2 offers, and the rest stays for the next
  // call: a 40000-byte body at 16384 a call goes out as 16384, 16384 and 7232 bytes.
  size_t n = body.size() < length ? body.size() : length;
  memcpy(buf, body.data(), n);
  body.erase(0, n);
  if (body.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    static const nghttp2_nv trailer[] = {
        {(uint8_t*)"grpc-status", (uint8_t*)"0", 11, 1, NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_trailer(session, stream_id, trailer, 1);
  }
  return (ssize_t)n;
}

int frame_cb(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  h2_conn* c = (h2_conn*)user;
  // A request is complete only when a HEADERS or DATA frame carries END_STREAM; any other frame is
  // passed over.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  int32_t id = frame->hd.stream_id;
  std::string body;
  // With the script used up, the stream gets no response at all, and `done` stops the serving
  // loop.
  if (!c->next(c->paths[id], &body)) {
    c->done = true;
    return 0;
  }
  c->bodies[id] = body;
  static const nghttp2_nv head[] = {
      {(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)"content-type", (uint8_t*)"application/grpc", 12, 16, NGHTTP2_NV_FLAG_NONE}};
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = body_cb;
  nghttp2_submit_response(session, id, head, 2, &prd);
  return 0;
}

}  // namespace

void Peer::answer_h2(int fd) {
  // Each completed stream takes one answer through `next_answer`, under the peer's lock, and the
  // path is recorded just as a first line is for HTTP/1.1.
  h2_conn c{this, fd, false, {}, {}, [this](const std::string& r, std::string* out) { return next_answer(r, out); }};
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, send_cb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frame_cb);
  nghttp2_session* session;
  nghttp2_session_server_new(&session, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  // The server's SETTINGS frame is queued before anything is read; the first
  // `nghttp2_session_send` in the loop writes it.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  uint8_t buf[16384];
  // Each turn first flushes queued frames, then waits up to two seconds for input; silence, end of
  // file or a protocol error ends the connection.
  while (!c.done && nghttp2_session_send(session) == 0 &&
         (nghttp2_session_want_read(session) || nghttp2_session_want_write(session))) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || nghttp2_session_mem_recv(session, buf, (size_t)n) < 0) break;
  }
  // Sends what the last callbacks queued, such as a trailer, before the session is freed.
  nghttp2_session_send(session);
  nghttp2_session_del(session);
}

}  // namespace qx_fuzz
