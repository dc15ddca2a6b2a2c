// Certificate and key pairs made at test time, for code that checks that a
// key belongs to its certificate.
#pragma once
#include <string>

namespace qx_test {

struct pem_pair {
  std::string cert;  // a self-signed certificate, PEM
  std::string key;   // its private key, PKCS #8 PEM
};

// A new EC P-256 key with a self-signed certificate for it.
pem_pair make_pem_pair(const char* cn = "qx test host");
// The pair's certificate with its notAfter (or notBefore) date replaced by
// text that no clock reads, signed again with the pair's key.
std::string cert_with_unreadable_date(const pem_pair& pair, bool not_after);
// Lower-case hex SHA-1 of the text.
std::string sha1_hex(const std::string& text);

}  // namespace qx_test
