// Internal to the registry: the process's connection to registry.db under
// the current system root, statements with bound parameters, and key lookup.
// Callers hold the connection (plat_regdb_acquire) for the whole operation.
#pragma once
#include <sqlite3.h>

#include "platform/plat_types.h"

// Locks the registry for this process and returns the connection, opening
// (or reopening, when the root changed) it; NULL with *err set on failure.
// A registry.db that is an empty file gives PLAT_ERROR_NOT_REGISTRY_FILE
// and is left as it is.
sqlite3* plat_regdb_acquire(uint32_t* err);
// As plat_regdb_acquire, making the registry in an empty registry.db.
sqlite3* plat_regdb_acquire_new_if_empty(uint32_t* err);
void plat_regdb_release();
// Why the last open failed: the file and SQLite's message.
const char* plat_regdb_open_error();

// Write transactions: BEGIN IMMEDIATE, so that writers queue on the busy
// timeout instead of failing when they upgrade.
uint32_t plat_regdb_begin(sqlite3* db);
uint32_t plat_regdb_end(sqlite3* db, uint32_t result);

// A caller's transaction (plat_reg_begin_transaction): BEGIN IMMEDIATE with
// the process's registry lock held until it ends, so that other threads
// wait; operations inside it run as savepoints and purge the log only
// after the commit. PLAT_ERROR_INVALID_FUNCTION when one is already open
// (begin) or none is (end).
uint32_t plat_regdb_txn_begin();
uint32_t plat_regdb_txn_end(bool commit);

// After a deletion: copies the database's pages back from the write-ahead
// log and empties the log, so that no earlier copy of a deleted value (an
// API key, a header value) stays readable in the files. Freed space in the
// database is overwritten as it is freed (secure deletion is on).
void plat_regdb_purge_log(sqlite3* db);

// Prepares sql and binds the arguments in order: 'i' int64, 't' text,
// 'b' blob (pointer then uint32 size). NULL on failure.
sqlite3_stmt* plat_regdb_prepare(sqlite3* db, const char* sql, const char* types, ...);
// Runs a statement that returns no rows and finalizes it.
uint32_t plat_regdb_exec(sqlite3_stmt* st);
uint32_t plat_regdb_error(sqlite3* db);

// Checks a relative key path: names between "\\", none empty (a trailing
// "\\" is allowed), none longer than 255 bytes, no leading "\\".
uint32_t plat_regdb_check_path(const char* path);
// Walks path below parent; PLAT_ERROR_FILE_NOT_FOUND when a key is missing.
uint32_t plat_regdb_find(sqlite3* db, int64_t parent, const char* path, int64_t* id);
// As find, creating missing keys (call inside a transaction).
uint32_t plat_regdb_create(sqlite3* db, int64_t parent, const char* path, int64_t* id,
                           bool* created);
// 0 when the key still exists, PLAT_ERROR_KEY_DELETED otherwise.
uint32_t plat_regdb_key_alive(sqlite3* db, int64_t id);
