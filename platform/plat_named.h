// Internal to the kernel objects: the files under objects/ in the system
// root that named events and mutexes live in, and the record of which
// processes hold a handle on one (so that a file a dead process left counts
// as no object at all).
#pragma once
#include <cstddef>
#include <sys/types.h>

#include "platform/plat_types.h"

// objects/<name, with every byte outside [A-Za-z0-9_.-] written %XX><suffix>.
uint32_t plat_named_path(const char* name, const char* suffix, char* out, size_t size);

// Opens the object file at path and records this handle on it; with create
// the file is made when missing. When no other handle exists, init (if
// given) sets the contents of a new object, and *existed is false; opening
// without create then fails with PLAT_ERROR_FILE_NOT_FOUND. Runs under the
// directory lock. Returns the descriptor or -1 with *err set.
int plat_named_open(const char* path, bool create, void (*init)(int fd, void* arg), void* arg,
                    bool* existed, uint32_t* err);
// Drops the handle; the last one removes the file.
void plat_named_close(int fd, const char* path);

// Short byte-range locks (open-file-description locks, independent of
// flock) that serialise a test-and-set on one byte of an object file.
void plat_named_lock_byte(int fd, off_t offset);
void plat_named_unlock_byte(int fd, off_t offset);
