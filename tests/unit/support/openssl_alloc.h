// Test support: OpenSSL's allocations in a test program pass through a hook
// that a test can make fail, to show what a look that lacked memory
// answers. The hook goes in when the program starts, before OpenSSL's first
// allocation (OpenSSL takes none later).
#pragma once

namespace qx_test {

// True when the hook is in.
bool openssl_alloc_hooked();

// While one lives, the calling thread's OpenSSL allocations fail from the
// from-th on (counting from 0 at its creation); other threads' succeed.
class OpensslAllocFailure {
 public:
  explicit OpensslAllocFailure(long from);
  ~OpensslAllocFailure();
  OpensslAllocFailure(const OpensslAllocFailure&) = delete;
  OpensslAllocFailure& operator=(const OpensslAllocFailure&) = delete;
  // Allocations refused so far.
  long failed() const;
};

}  // namespace qx_test
