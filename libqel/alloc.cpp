// Allocation that never returns a failure, and the fatal report.
#include "libqel/alloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqel/windows/wnq_system.h"

// The code handed to qel_die by each failed allocation below, the same code the header documents.
enum { ENOMEM_CODE = 12 };

void* qel_xmalloc(size_t size) {
  if (size == 0) return nullptr;
  void* p = malloc(size);
  if (!p) qel_die(ENOMEM_CODE, "malloc()");
  return p;
}

void* qel_xcalloc(size_t count, size_t size) {
  if (count == 0 || size == 0) return nullptr;
  void* p = calloc(count, size);
  if (!p) qel_die(ENOMEM_CODE, "calloc()");
  return p;
}

void* qel_xrealloc(void* block, size_t size) {
  // Size 0 frees the block and returns NULL, so the caller must drop its old pointer in both
  // cases.
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* p = realloc(block, size);
  if (!p) qel_die(ENOMEM_CODE, "realloc()");
  return p;
}

char* qel_xstrdup(const char* s) {
  char* p = strdup(s ? s : "");
  if (!p) qel_die(ENOMEM_CODE, "strdup()");
  return p;
}

void qel_xfree(void* block) { free(block); }

// The file and line arguments are ignored, and each call goes straight to the plain function.
void* qel_xmalloc_ex(size_t size, const char*, int) { return qel_xmalloc(size); }
void* qel_xrealloc_ex(void* block, size_t size, const char*, int) {
  return qel_xrealloc(block, size);
}
void qel_xfree_ex(void* block, const char*, int) { qel_xfree(block); }

static void log_fatal_v(int code, const char* fmt, va_list ap) {
  char text[1024];
  // The text is cut at 1023 bytes. It is passed on through "%s", so a percent sign in it is not
  // read as a format a second time.
  vsnprintf(text, sizeof text, fmt, ap);
  wnq_system_log_fatal(code, "%s", text);
}

void qel_log_fatal(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_fatal_v(code, fmt, ap);
  va_end(ap);
}

void qel_die(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_fatal_v(code, fmt, ap);
  va_end(ap);
  // The report is written first; only qel_die ends the process, while qel_log_fatal returns to its
  // caller.
  abort();
}
