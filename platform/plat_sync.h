// Named and unnamed kernel objects: manual- and auto-reset events, mutexes,
// threads, and waits over them.
#pragma once
#include "platform/plat_types.h"
#include "platform/plat_security.h"

// Events. A named event is visible to every process under the same system
// root while some process holds a handle to it. *existed (may be NULL) tells
// whether the name was already in use; the handle is returned either way and
// plat_last_error() is then PLAT_ERROR_ALREADY_EXISTS.
plat_handle plat_event_create(const char* name, bool manual_reset, bool initially_set,
                              bool* existed);
// Opens an existing named event; NULL with PLAT_ERROR_FILE_NOT_FOUND if none.
plat_handle plat_event_open(const char* name);
bool plat_event_set(plat_handle event);
bool plat_event_reset(plat_handle event);

// Mutexes. An unnamed mutex is a recursive mutex of this process. A named
// mutex (for example "Global\\qel_lock") is shared by every process under the
// same system root, recursive for its holder, and released by the kernel when
// its holder dies (the next wait then reports PLAT_WAIT_ABANDONED_0).
// acl may be NULL (default security); the stand-in records it.
plat_handle plat_mutex_create(const char* name, const plat_security_descriptor* sd,
                              bool* existed);
bool plat_mutex_release(plat_handle mutex);

// Threads. The function's result is the thread's exit code.
typedef uint32_t (*plat_thread_fn)(void* arg);
uint32_t plat_thread_create(plat_handle* out, plat_thread_fn fn, void* arg);
bool plat_thread_exit_code(plat_handle thread, uint32_t* code);

// Waits. plat_wait returns PLAT_WAIT_OBJECT_0, PLAT_WAIT_ABANDONED_0,
// PLAT_WAIT_TIMEOUT or PLAT_WAIT_FAILED. plat_wait_multiple with wait_all false
// returns PLAT_WAIT_OBJECT_0 + i for the lowest signalled index i (or
// PLAT_WAIT_ABANDONED_0 + i); with wait_all true it returns once all are
// signalled. At most 64 handles.
uint32_t plat_wait(plat_handle h, uint32_t ms);
uint32_t plat_wait_multiple(uint32_t count, const plat_handle* handles, bool wait_all,
                            uint32_t ms);
void plat_sleep_ms(uint32_t ms);

bool plat_close(plat_handle h);
