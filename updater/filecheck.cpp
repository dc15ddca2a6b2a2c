// SHA-1 test of a file already in place, and the digest text of a component
// description turned into bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "libqel/log.h"
#include "updater/download.h"

enum { CHECK_BLOCK = 4096 };

// SHA-1 of the whole open file; false when OpenSSL fails.
static bool hash_file(FILE* f, uint8_t* out) {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  bool ok = sha && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) == 1;
  uint8_t block[CHECK_BLOCK];
  size_t n = CHECK_BLOCK;
  while (ok && n == CHECK_BLOCK) {
    n = fread(block, 1, sizeof block, f);
    ok = EVP_DigestUpdate(sha, block, n) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(sha, out, &len) == 1 && len == QEL_SHA1_SIZE;
  EVP_MD_CTX_free(sha);
  return ok;
}

int qel_path_check_file_a(const char* path, const uint8_t* digest) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    int err = errno;
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL02000", err, false, "Could not open file '%s'", path);
    return err;
  }
  uint8_t got[EVP_MAX_MD_SIZE];
  bool hashed = hash_file(f, got);
  fclose(f);
  if (!hashed || memcmp(got, digest, QEL_SHA1_SIZE) != 0) {
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL02001", 0, false,
                  "Existing file '%s' is corrupted or out of date", path);
    return EINVAL;
  }
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL02002", 0, false, "File '%s' already exists", path);
  return 0;
}

int qel_hex_decode(int len, const char* text, uint8_t* out) {
  size_t n = len == -1 ? strlen(text) : (size_t) len;
  if (len < -1 || n % 2 != 0 || n > 2 * QEL_SHA1_SIZE) return -1;
  for (size_t i = 0; i < n; i += 2) {
    // Each pair on its own, converted as the C library reads a number.
    char pair[3] = {text[i], text[i + 1], '\0'};
    char* end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (end != pair + 2) return -1;
    out[i / 2] = (uint8_t) (v & 0xff);
  }
  return (int) (n / 2);
}
