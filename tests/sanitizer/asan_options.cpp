// Sanitizer defaults for every test program and helper. Tests check the
// library's own reaction to an allocation that fails, so the allocator must
// return NULL instead of aborting. The library keeps process-wide state for
// the life of the process by design, so leak reports are off; memory errors
// and undefined behaviour stay fatal.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=0";
}
