/*
 * Routes OpenSSL's allocations through hooks installed during static initialisation. refuse reads
 * a per-thread counter, so that while an OpensslAllocFailure object has armed it, the calling
 * thread's allocations from index from onward return NULL, and failed counts those refusals.
 */
#include "tests/unit/support/openssl_alloc.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace qx_test {

namespace {

struct failure_state {
  bool armed;
  long from, made, failed;
};
thread_local failure_state t_state;

bool refuse() {
  failure_state& s = t_state;
  if (!s.armed) return false;
  // made counts every armed request of nonzero size, so with from 2 the first two succeed and the
  // third and later fail.
  bool no = s.made++ >= s.from;
  s.failed += no;
  return no;
}

// The same answers as OpenSSL's own allocator: NULL for size 0.
void* hook_malloc(size_t size, const char*, int) { return size == 0 || refuse() ? nullptr : malloc(size); }
void* hook_realloc(void* block, size_t size, const char*, int) {
  if (size == 0) {
    free(block);
    return nullptr;
  }
  return refuse() ? nullptr : realloc(block, size);
}
void hook_free(void* block, const char*, int) { free(block); }

const bool s_hooked = CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) == 1;

}  // namespace

bool openssl_alloc_hooked() { return s_hooked; }

OpensslAllocFailure::OpensslAllocFailure(long from) { t_state = {true, from, 0, 0}; }
OpensslAllocFailure::~OpensslAllocFailure() { t_state.armed = false; }
long OpensslAllocFailure::failed() const { return t_state.failed; }

}  // namespace qx_test
