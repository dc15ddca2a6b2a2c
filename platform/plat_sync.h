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
// sd may be NULL (default security); the stand-in records its list.
plat_handle plat_mutex_create(const char* name, const plat_security_descriptor* sd,
                              bool* existed);
bool plat_mutex_release(plat_handle mutex);
// Abandons every mutex the calling thread holds, as its end does; a
// thread's handle is signalled only after this.
void plat_mutex_abandon_held();
// Why the calling thread's last creation or opening of a named event or
// mutex failed, where a file was the cause: the file and the system's
// reason ("<file>: Permission denied"); "" otherwise.
const char* plat_named_failure();

// Threads. The function's result is the thread's exit code.
typedef uint32_t (*plat_thread_fn)(void* arg);
uint32_t plat_thread_create(plat_handle* out, plat_thread_fn fn, void* arg);
bool plat_thread_exit_code(plat_handle thread, uint32_t* code);
// The Windows error of a refused thread start (a pthread error number):
// EAGAIN, a process or thread limit reached, is PLAT_ERROR_NO_PROC_SLOTS.
uint32_t plat_thread_error(int rc);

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
// A small number naming the handle in log lines (fits in 32 bits).
uint32_t plat_handle_id(plat_handle h);
// The access list recorded when the named mutex was created ("" when
// default security was used).
uint32_t plat_mutex_get_dacl_text(plat_handle mutex, char* out, size_t size);

// Waitable objects of other facilities (processes, jobs) join the waits
// through this interface. A wait polls the object's fd (readable when the
// object may have become signalled) or, for objects kept in a file that
// several processes map, sleeps on a word of that mapping (a futex) until
// it changes; then try_wait tests the object without blocking and returns
// PLAT_WAIT_OBJECT_0, PLAT_WAIT_ABANDONED_0, PLAT_WAIT_TIMEOUT (not
// signalled) or PLAT_WAIT_FAILED. For objects that a wait takes (mutexes,
// automatic-reset events) untake gives back exactly what the try_wait just
// before took, abandoned mark included (NULL when a wait takes nothing).
// close frees the object's data when its handle is closed. watch (may be
// NULL) is told when a wait starts (on) and stops sleeping on the object,
// for objects that wake their fd only while someone waits. An object with
// an fd, no wake word and no watch is signalled only while its fd is
// readable: a wait over several tests only those whose fd is.
struct plat_object_ops {
  const char* kind;
  uint32_t (*try_wait)(plat_handle h);
  void (*untake)(plat_handle h);
  void (*close)(plat_handle h);
  void (*watch)(plat_handle h, bool on);
};
// The wake word of an object (for named objects in a mapping that several
// processes share): a wait reads it before it tests the object and sleeps
// until it differs; every change that may signal the object bumps it with
// plat_wake_word. holder (may be NULL) gives the id of another process
// whose end would free the object without a bump (a mutex's holder), 0
// for none, UINT32_MAX while a holder may not have recorded itself yet: the
// wait also watches that process (or looks again now and then when it
// cannot watch it). sets (may be NULL) counts the sets of a manual-reset
// event: a wait-any that finds the count changed since it began takes the
// object as signalled even when it was reset since, so that a set releases
// every thread waiting at that moment.
struct plat_wake_source {
  uint32_t* word;
  uint32_t (*holder)(plat_handle h);
  uint32_t (*sets)(plat_handle h);
  bool local;  // a word of this process alone, bumped with plat_wake_local_word
};
// fd may be -1 and wake NULL; the handle owns neither (wake must outlive it).
plat_handle plat_object_new(const plat_object_ops* ops, int fd, const plat_wake_source* wake,
                            void* data);
// A handle over a new eventfd (non-blocking, close-on-exec) as its fd,
// stored in *efd: the unnamed objects of this process. NULL with the last
// error set when either cannot be made; data stays the caller's then.
plat_handle plat_object_new_eventfd(const plat_object_ops* ops, void* data, int* efd);
// The data of a handle made with ops (NULL for another kind or a bad handle).
void* plat_object_data(plat_handle h, const plat_object_ops* ops);
// Bumps a wake word and wakes every waiter on it, in any process.
void plat_wake_word(uint32_t* word);

// Probes once how waits can sleep (a 1 ms sleep on words of its own).
// False when the system refuses a futex call (with an error, or with an
// answer at once instead of a sleep) and waits take a slower road; out
// then names the call and its answer, for a one-time note in the log.
bool plat_wait_check(char* out, size_t size);
