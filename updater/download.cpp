// One file fetched over HTTP(S) into "<destination>.tmp" and renamed into
// place when it is whole: the body is streamed in 32 KiB blocks, hashed and
// written as it arrives, within 45 minutes and 2147483647 bytes.
#include "updater/download.h"


#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "libqel/provision.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_file.h"
#include "platform/plat_crash.h"
#include "platform/plat_winsock.h"

// Every log line of a download names this as its source, whichever helper writes it.
static const char* const FN = "qel_http_download";
// Null until a test sets a clock; download_now then falls back to time().
static time_t (*g_now)() = nullptr;

void qel_http_download_set_clock(time_t (*now)()) { g_now = now; }
static time_t download_now() { return g_now ? g_now() : time(nullptr); }

// One download's state, released on every path.
struct download {
  // Lives only for one call of qel_http_download_ex; session, file and sha are null until their
  // step succeeds.
  const char* path;  // URL path
  const char* dest;
  char tmp[QEL_PATH_MAX];
  time_t start;
  qel_socket* session;
  FILE* file;
  EVP_MD_CTX* sha;
  // Bytes hashed and written so far; settle uses it for the empty-body check and the final log
  // line.
  uint64_t received;
  // Set by any failing step; after it, no later step logs a second error for the same failure.
  bool failed;
};

// Without a host, the controller settings from qel_config_init_http_conn stay in place. With a
// host, the URL host and credentials are cleared so the controller's do not carry over to the
// other server.
static void fill_conn(qel_http_conn* c, const char* host, uint16_t port, bool https, bool verify) {
  memset(c, 0, sizeof(*c));
  qel_config_init_http_conn(c);
  if (host) {
    c->host = host;
    c->port = port;
    c->url_host = nullptr;
    c->user = c->password = nullptr;
    c->use_https = https;
    c->verify_server = verify;
  }
  // Applied on both paths.
  c->transfer_timeout_ms = QEL_DOWNLOAD_TIMEOUT_MS;
  c->accept_encoding = 1;
}

static bool open_session(download* d, const qel_http_conn* c) {
  d->session = qel_socket_connect_ex(c, false, false, qel_cfg->debug_http ? 1 : 0);
  if (!d->session) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00802", 0, false, "Unable to connect to %s:%d",
                  c->host ? c->host : "", (int) c->port);
    return false;
  }
  qel_log_write(FN, QEL_LOG_DEBUG, "QEL00805", 0, false, "Opened HTTP handle for %s:%d",
                c->host ? c->host : "", (int) c->port);
  return true;
}

// Creates the destination's directory when missing; a failure shows when
// the temporary file cannot be created.
static void make_dest_dir(const char* dest) {
  char* dir = nullptr;
  qel_path_split(dest, &dir, nullptr);
  if (dir && *dir && !qel_path_dir_exists_a(dir)) qel_path_mkdir_a(dir);
  qel_xfree(dir);
}

// "w+b" truncates whatever already has this name.
static bool create_tmp(download* d) {
  d->file = fopen(d->tmp, "w+b");
  // Blocks go to the file whole, one write each: through the stream's own
  // buffer each would be split in two and partly copied first.
  if (d->file) {
    setvbuf(d->file, nullptr, _IONBF, 0);
    return true;
  }
  qel_log_write(FN, QEL_LOG_ERROR, "QEL00807", errno, false, "Unable to create file %s", d->dest);
  return false;
}

// Returns the byte count, 0 at the end of the body, QEL_SOCKET_AGAIN when nothing is ready yet, or
// another negative value on failure.
static int read_block(download* d, uint8_t* block, const char* id) {
  int n = qel_socket_recv_data(d->session, block, QEL_DOWNLOAD_BLOCK);
  // Its failures are no errno value (their own lines tell them); only "not yet" is one.
  qel_log_write(FN, QEL_LOG_DEBUG, id, n == QEL_SOCKET_AGAIN ? EAGAIN : 0, false, "Got %d bytes", n > 0 ? n : 0);
  return n;
}

// Saturates instead of overflowing: 4294967 s is the last whole second whose milliseconds fit in
// 32 bits. A clock that moved backwards gives a negative difference, which becomes huge as
// uint64_t and so counts as past the limit.
static uint32_t elapsed_ms(const download* d) {
  uint64_t s = (uint64_t) (download_now() - d->start);
  return s >= 4294967 ? 4294967295u : (uint32_t) (s * 1000);
}

// Hashes and writes one block; false marks the download failed.
static bool take_block(download* d, const uint8_t* block, int n) {
  // A positive response length counts too, so a response that reports too much fails at its first
  // block instead of after writing up to the cap.
  int64_t expected = qel_socket_get_response_length(d->session);
  if (d->received + (uint64_t) n + (uint64_t) (expected > 0 ? expected : 0) > QEL_DOWNLOAD_MAX_SIZE) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00815", 0, false, "Download size for %s exceeds %llu",
                  d->path, (unsigned long long) QEL_DOWNLOAD_MAX_SIZE);
    return false;
  }
  // Hashing before writing keeps the digest over exactly the bytes that reach the file.
  if (d->sha) EVP_DigestUpdate(d->sha, block, (size_t) n);
  if (fwrite(block, 1, (size_t) n, d->file) != (size_t) n) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00809", errno, false, "Unable to write file %s", d->tmp);
    return false;
  }
  d->received += (uint64_t) n;
  plat_crash_point("download.block_written");
  return true;
}

// Streams the body into the temporary file; false when it did not arrive
// whole within the limits.
static bool receive_body(download* d) {
  static uint8_t block[QEL_DOWNLOAD_BLOCK];
  int n = -1;
  qel_socket_stream_body(d->session);
  // If the request fails, n stays -1, the loop is skipped and the body counts as not received.
  if (qel_socket_request(d->session, d->path, nullptr, 0, nullptr, 0, 0, QEL_HTTP_GET) == 0)
    n = read_block(d, block, "QEL00806");
  // Data and "not yet" keep the loop going; 0 ends it as a whole body, any other negative value as
  // a failure.
  while (n > 0 || n == QEL_SOCKET_AGAIN) {
    uint32_t ms = elapsed_ms(d);
    if (ms >= QEL_DOWNLOAD_TIMEOUT_MS) {
      qel_log_write(FN, QEL_LOG_ERROR, "QEL00814", 0, false, "Transfer of %s took longer than %u ms",
                    d->path, (unsigned) QEL_DOWNLOAD_TIMEOUT_MS);
      return false;
    }
    if (n == QEL_SOCKET_AGAIN) {
      // Waits of at most a second let the time limit be checked again soon. Example: at 2699500 ms
      // elapsed, left is 500, so the wait is 500 ms.
      uint32_t left = QEL_DOWNLOAD_TIMEOUT_MS - ms;
      qel_http_wait(left < 1000 ? left : 1000, d->session);
    } else if (!take_block(d, block, n)) {
      return false;
    }
    n = read_block(d, block, "QEL00808");
  }
  return n == 0;
}

static bool digest_matches(download* d, const uint8_t* digest) {
  uint8_t got[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising consumes the context, so this runs at most once per download.
  bool ok = EVP_DigestFinal_ex(d->sha, got, &len) == 1 && len == QEL_SHA1_SIZE &&
            memcmp(got, digest, QEL_SHA1_SIZE) == 0;
  // After an earlier failure the partial body would mismatch anyway, and its own line already told
  // why.
  if (!ok && !d->failed)
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00811", 0, false, "Unable to download %s: hash mismatch", d->path);
  return ok;
}

// Runs on every path once the temporary file exists; a failed close is a failed download, because
// data may be lost.
static void finish_transfer(download* d) {
  qel_socket_close(d->session, false);
  d->session = nullptr;
  if (fclose(d->file) != 0 && !d->failed) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00810", errno, false, "Unable to write file %s", d->tmp);
    d->failed = true;
  }
  d->file = nullptr;
}

static bool give_up(download* d) {
  qel_log_write(FN, QEL_LOG_ERROR, "QEL00803", 0, false, "Unable to get %s", d->path);
  remove(d->tmp);
  return false;
}

// After the transfer: digest, emptiness and the rename into place.
static bool settle(download* d, const uint8_t* digest, const qel_download_opts* opts) {
  // digest_matches runs whenever a digest was given, even after a failure, but it logs only when
  // nothing failed before.
  if (digest && !digest_matches(d, digest)) d->failed = true;
  if (!d->failed && opts->refuse_empty && d->received == 0) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00818", 0, false, "Refusing empty body of %s", d->path);
    d->failed = true;
  }
  if (d->failed) return give_up(d);
  plat_crash_point("download.checked");
  if (!wnq_system_rename(d->tmp, d->dest)) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00804", 0, false, "Unable to rename %s", d->tmp);
    remove(d->tmp);
    return false;
  }
  qel_log_write(FN, QEL_LOG_TRACE, "QEL00816", 0, false, "Downloaded %s to %s, size %llu", d->path,
                d->dest, (unsigned long long) d->received);
  return true;
}

static bool run_download(download* d, const qel_http_conn* c, const uint8_t* digest,
                         const qel_download_opts* opts) {
  if (!open_session(d, c)) return false;
  make_dest_dir(d->dest);
  // finish_transfer is not reached on this path, so the session is closed here.
  if (!create_tmp(d)) {
    qel_socket_close(d->session, false);
    return false;
  }
  if (digest) {
    d->sha = EVP_MD_CTX_new();
    // A hash that cannot be set up skips the transfer; settle then removes the temporary file.
    if (!d->sha || EVP_DigestInit_ex(d->sha, EVP_sha1(), nullptr) != 1) d->failed = true;
  }
  if (!d->failed && !receive_body(d)) d->failed = true;
  finish_transfer(d);
  return settle(d, digest, opts);
}

// Example: dest "a/b.exe" with a null suffix gives "a/b.exe.tmp"; the result is false when the
// name would be cut at size.
bool qel_http_download_tmp_path(const char* dest, const char* suffix, char* out, size_t size) {
  int n = qel_snprintf(out, size, "%s%s", dest, suffix ? suffix : ".tmp");
  return n >= 0 && (size_t) n < size;
}

bool qel_http_download_ex(const char* host, const char* dest, const char* path, uint16_t port,
                          bool https, bool verify, const uint8_t* digest,
                          const qel_download_opts* opts) {
  // All zero: empty bodies are accepted and the suffix is ".tmp".
  static const qel_download_opts plain = {};
  if (!opts) opts = &plain;
  download d = {};
  d.path = path;
  d.dest = dest;
  // Taken before connecting, so the 45-minute limit covers the connection as well as the body.
  d.start = download_now();
  // A cut name could be the destination itself or another file.
  if (!qel_http_download_tmp_path(dest, opts->tmp_suffix, d.tmp, sizeof d.tmp)) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00817", 0, false, "Destination path %s is too long", dest);
    return false;
  }
  // What a killed download left goes first, whatever becomes of this one.
  remove(d.tmp);
  qel_http_conn c;
  fill_conn(&c, host, port, https, verify);
  bool ok = run_download(&d, &c, digest, opts);
  // d.sha is null without a digest; freeing null does nothing in OpenSSL.
  EVP_MD_CTX_free(d.sha);
  return ok;
}

bool qel_http_download(const char* host, const char* dest, const char* path, uint16_t port,
                       bool https, bool verify, const uint8_t* digest) {
  return qel_http_download_ex(host, dest, path, port, https, verify, digest, nullptr);
}

void qel_http_wait(uint32_t ms, qel_socket* s) {
  int64_t left = qel_socket_get_response_length(s);
  // Returns at once unless the body is paused on an open socket with data still due. A negative
  // length means unknown, so a wait still happens; a length of 0 means nothing is left to wait
  // for.
  if (!s->paused || s->sock < 0 || !(left < 0 || left >= 1)) return;
  // An interrupted wait is not logged; the caller simply reads again.
  if (plat_ws_wait_readable((plat_socket) s->sock, ms) < 0 && plat_last_error() != PLAT_WSAEINTR)
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL00812", (int) plat_last_error(), true,
                  "Failed select() for HTTP socket");
}
