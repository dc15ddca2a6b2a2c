/*
 * Builds throwaway EC P-256 credentials for tests. make_pem_pair creates a key and a one-hour
 * self-signed certificate and returns both as PEM text. cert_with_unreadable_date parses such a
 * pair back, overwrites one validity date and signs it again. sha1_hex digests text. Every PEM
 * result leaves through bio_text, which copies a memory BIO's contents and frees the BIO.
 */
#include "tests/unit/support/key_pair.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

namespace qx_test {

// Takes ownership of b: data points into the BIO's own buffer, so the bytes are copied into the
// string before BIO_free.
static std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, (size_t)n);
  BIO_free(b);
  return out;
}

pem_pair make_pem_pair(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) throw std::runtime_error("openssl");
  // Serial 1 and a validity from now to 3600 s later; the issuer is set to the subject, so the
  // certificate is self-signed by key.
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return {bio_text(cb), bio_text(kb)};
}

std::string cert_with_unreadable_date(const pem_pair& pair, bool not_after) {
  BIO* cb = BIO_new_mem_buf(pair.cert.data(), (int)pair.cert.size());
  BIO* kb = BIO_new_mem_buf(pair.key.data(), (int)pair.key.size());
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  if (!x || !key) throw std::runtime_error("openssl");
  ASN1_TIME* date = not_after ? X509_getm_notAfter(x) : X509_getm_notBefore(x);
  ASN1_STRING_set(date, "20991341000000Z", 15);  // month 13, day 41
  // Signing again after the edit keeps the signature valid, so only the date text makes the
  // certificate unusable.
  X509_sign(x, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  X509_free(x);
  EVP_PKEY_free(key);
  return bio_text(out);
}

std::string sha1_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  char b[3];
  // Two hex digits per byte, and the 3-byte buffer also holds the terminator; SHA-1's 20 bytes
  // give 40 characters.
  for (unsigned int i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

}  // namespace qx_test
