// HTTP downloads of single files and SHA-1 tests of files in place: what
// the updater fetches (agent executables, component files) goes through
// qel_http_download, which streams the body into "<destination>.tmp" and
// renames it over the destination only once it is whole (and matches its
// digest when one is given).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

struct qel_socket;

enum {
  QEL_DOWNLOAD_TIMEOUT_MS = 2700000,  // 45 minutes for the whole download
  QEL_DOWNLOAD_BLOCK = 32768,         // bytes read, hashed and written at a time
  QEL_SHA1_SIZE = 20,
};
constexpr uint64_t QEL_DOWNLOAD_MAX_SIZE = 2147483647;

// Extra choices of a caller.
struct qel_download_opts {
  // An empty body fails instead of making an empty destination file.
  bool refuse_empty;
  // Appended to the destination for the temporary file; NULL: ".tmp".
  const char* tmp_suffix;
};

// The temporary name of a download into dest (suffix NULL: ".tmp"); false
// when it does not fit.
bool qel_http_download_tmp_path(const char* dest, const char* suffix, char* out, size_t size);

// Fetches path with one GET into dest. host NULL: the controller, with the
// controller's connection settings (port, https and verify are then not
// used). digest: 20 bytes the body must hash to, or NULL. True when dest
// holds the whole body; on every failure dest is as it was and no
// temporary file is left, not even one that an earlier, killed download
// left behind.
bool qel_http_download(const char* host, const char* dest, const char* path, uint16_t port,
                       bool https, bool verify, const uint8_t* digest);
bool qel_http_download_ex(const char* host, const char* dest, const char* path, uint16_t port,
                          bool https, bool verify, const uint8_t* digest,
                          const qel_download_opts* opts);

// Waits at most ms until the session's socket has data; returns at once
// when the session has no paused body to wait for.
void qel_http_wait(uint32_t ms, qel_socket* s);

// 0 when the file exists with that SHA-1 digest, 22 when its content
// differs, else the errno of opening it (2 when it does not exist).
int qel_path_check_file_a(const char* path, const uint8_t* digest);

// Hexadecimal text (len -1: up to the NUL) into at most 20 bytes; the
// number of bytes, or -1 for an odd length, more than 40 characters or a
// pair that is not a hexadecimal number.
int qel_hex_decode(int len, const char* text, uint8_t* out);

// Test seam: the clock of the time limit in whole seconds (NULL: time()).
void qel_http_download_set_clock(time_t (*now)());
