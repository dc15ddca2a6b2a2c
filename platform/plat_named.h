// Internal to the kernel objects: the files under objects/ in the system
// root that named events and mutexes live in, the page of each that every
// process using it maps, and the record of which processes hold a handle on
// one (so that a file a dead process left counts as no object at all).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "platform/plat_types.h"

// The shared page at the start of an object file. wake is the word waiters
// sleep on (a futex): every change of the object bumps it (plat_wake_word).
// Fields are read and written atomically, in any process.
struct plat_named_page {
  uint32_t wake;
  uint32_t state;   // event: 1 set; mutex: 1 while held, left 1 by a holder that ended holding it
  uint32_t manual;  // event: 1 manual reset, 0 automatic
  uint32_t holder;  // mutex: process id of the holder, 0 when free
};

// objects/<name, with every byte outside [A-Za-z0-9_.-] written %XX><suffix>.
uint32_t plat_named_path(const char* name, const char* suffix, char* out, size_t size);

// Opens the object file at path, maps its page into *page and records this
// handle on it; with create the file is made when missing. When no other
// handle exists, the page starts zeroed, init (if given) sets a new object
// on it and *existed is false; opening without create then fails with
// PLAT_ERROR_FILE_NOT_FOUND. Runs under the directory lock. Returns the
// descriptor or -1 with *err set.
int plat_named_open(const char* path, bool create, void (*init)(plat_named_page* page, void* arg),
                    void* arg, bool* existed, plat_named_page** page, uint32_t* err);
// Drops the handle and its mapping; the last one removes the file.
void plat_named_close(int fd, plat_named_page* page, const char* path);
