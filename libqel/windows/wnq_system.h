// Base of the Windows system layer: process-wide set-up, the shutdown event
// and shutdown-aware sleep, fatal reports, Windows error texts, threads with
// COM set up, access lists, and UTF-16 to UTF-8 conversion.
#pragma once
#include <cstdint>

#include "platform/plat_security.h"
#include "platform/plat_types.h"

// Set to 1 by the first sleep or poll that finds the shutdown event
// signalled; never cleared.
extern volatile uint8_t qel_shutdown_requested;
// True when the crash-dump settings key could be opened with all access.
extern uint8_t wnq_crash_dump_settings_available;

bool wnq_system_init();
// Set before wnq_system_init by a command that only reads: where the system
// root is mounted read-only, it runs without the machine lock, which cannot
// be made there (and nothing can change the machine through that mount).
void wnq_system_set_reads_only(bool reads);
// Whether wnq_system_init failed because the machine lock was refused for a
// cause of the system root itself (access, a missing folder, a read-only
// file system), which no second try mends; not for lack of resources.
bool wnq_system_machine_lock_refused();
bool wnq_system_shutdown_init();
bool wnq_system_sleep(uint32_t ms);
// Called at start-up: when the system refuses the calls that let waits
// sleep and they take a slower road, false, and the first call logs it
// (WNQ00276).
bool wnq_system_check_waits();
void wnq_system_log_fatal(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* wnq_system_strerror(uint32_t code);

typedef uint32_t (*wnq_thread_fn)(void* arg);
uint32_t wnq_system_create_thread(plat_handle* out, wnq_thread_fn fn, void* arg);

// The security attributes record: length 12 with a descriptor, 0 when empty.
struct wnq_security_attrs {
  uint32_t length;
  plat_security_descriptor* descriptor;
  uint32_t inherit_handle;
};
uint32_t wnq_system_init_security_attrs(wnq_security_attrs* sa, uint32_t rights);
void wnq_system_free_security_attrs(wnq_security_attrs* sa);

// The process-wide handles made by wnq_system_init.
plat_handle wnq_system_process_lock();
plat_handle wnq_system_machine_lock();
// The program tag used in fatal reports and log lines ("libqel" until set).
const char* wnq_system_program_tag();
void wnq_system_set_program_tag(const char* tag);
// Closes the locks and the shutdown event, clears the shutdown flag and
// restores the program tag, as at process start (tests: each system root
// gets locks and named objects of its own).
void wnq_system_reset_state();

void qel_utf8_init();
// Converts count UTF-16 units into out (capacity bytes, NUL included);
// returns the bytes written including the NUL, or 0 when it did not fit.
uint32_t qel_utf8_from_wide(const char16_t* text, int32_t count, char* out, uint32_t capacity);

extern "C" int _OPENSSL_isservice(void);
