// Sanitizer defaults for every test program and helper. Tests check the
// library's own reaction to an allocation that fails, so the allocator must
// return NULL instead of aborting. Leak detection is on for the checks that
// tests make after exercising a path (qx_test::unreachable_allocations): the
// library keeps its process-wide state reachable, so what a check reports is
// memory the library lost. The check at exit stays off, since test fixtures
// leave their settings strings behind. Allocations that the system
// libraries make for themselves are theirs to keep (suppressions below);
// memory errors and undefined behaviour stay fatal.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=1:leak_check_at_exit=0";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n"
         "leak:libssl.so\n"
         "leak:libcurl.so\n"
         "leak:libnghttp2.so\n"
         "leak:libprotobuf.so\n"
         "leak:libsqlite3.so\n"
         "leak:libboost_locale.so\n"
         "leak:libicu\n"
         "leak:libgnutls.so\n"
         "leak:libp11-kit.so\n"
         "leak:libldap\n"
         "leak:libgssapi\n"
         "leak:libkrb5\n";
}
