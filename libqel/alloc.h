// Allocation that never returns a failure: a failed allocation is reported
// ("malloc()" and so on, code 12) and ends the process.
#pragma once
#include <cstddef>

void* qel_xmalloc(size_t size);               // size 0 gives NULL
void* qel_xcalloc(size_t count, size_t size); // count or size 0 gives NULL
void* qel_xrealloc(void* block, size_t size); // size 0 frees, gives NULL
char* qel_xstrdup(const char* s);             // NULL is copied as ""
void qel_xfree(void* block);

// The same with the signatures that OpenSSL's allocator hook takes.
void* qel_xmalloc_ex(size_t size, const char* file, int line);
void* qel_xrealloc_ex(void* block, size_t size, const char* file, int line);
void qel_xfree_ex(void* block, const char* file, int line);

// Fatal report: formats the text (at most 1024 bytes) and hands it with the
// code to wnq_system_log_fatal. It returns; the caller then aborts.
void qel_log_fatal(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Fatal report followed by an abnormal end of the process.
[[noreturn]] void qel_die(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
