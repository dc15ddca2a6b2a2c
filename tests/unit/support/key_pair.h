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
// Lower-case hex SHA-1 of the text.
std::string sha1_hex(const std::string& text);

}  // namespace qx_test
