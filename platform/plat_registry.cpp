// The registry stand-in (HKEY_LOCAL_MACHINE only): keys, typed values,
// enumeration and recorded access lists over the storage in plat_regdb.
// Every function returns 0 or a Windows error code.
#include "platform/plat_registry.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/plat_regdb.h"

// Implements key handles and value operations over the SQLite storage in plat_regdb. Each public
// call checks its handle and rights, takes the process's connection and registry lock through
// reg_enter, confirms the key row still exists, runs bound statements, and releases the lock on
// every path. A handle is a heap plat_reg_key holding a reg_keys row id and the rights granted at
// open; PLAT_HKLM stands for row 0 with all rights. Changes that delete data purge the write-ahead
// log once they are stored.
static const uint32_t k_key_magic = 0x5245474B;
// These bits are masked out of the stored access in reg_new_handle, so they never count as rights
// when reg_key_id compares against need.
static const uint32_t k_view_flags = PLAT_KEY_WOW64_64KEY | PLAT_KEY_WOW64_32KEY;

// magic is set by reg_new_handle and cleared just before delete in plat_reg_close_key; id is the
// reg_keys row; access is the rights asked for at open, less the view flags.
struct plat_reg_key {
  uint32_t magic;
  int64_t id;
  uint32_t access;
};

// The key behind a handle (HKLM is id 0 with all rights), checked for the
// rights the operation needs.
static uint32_t reg_key_id(plat_hkey key, uint32_t need, int64_t* id) {
  if (key == PLAT_HKLM) {
    *id = 0;
    return 0;
  }
  if (key->magic != k_key_magic) return PLAT_ERROR_INVALID_HANDLE;
  // A need of 0 always passes, so opening, deleting and reading the access list ask no rights of
  // the parent handle; a handle opened with query rights only fails a set-value check here.
  if ((key->access & need) != need) return PLAT_ERROR_ACCESS_DENIED;
  *id = key->id;
  return 0;
}

// Runs the start of every operation: connection, handle and liveness.
static sqlite3* reg_enter(plat_hkey key, uint32_t need, int64_t* id, uint32_t* err) {
  *err = reg_key_id(key, need, id);
  if (*err) return nullptr;
  // On success the registry lock is held, so this function releases it itself when the liveness
  // check fails, and every caller must release it on all later paths.
  sqlite3* db = plat_regdb_acquire(err);
  if (!db) return nullptr;
  *err = plat_regdb_key_alive(db, *id);
  if (*err) {
    plat_regdb_release();
    return nullptr;
  }
  return db;
}

uint32_t plat_reg_check(char* why, size_t why_size, bool empty_is_new) {
  uint32_t err = 0;
  // Opens the registry only to learn whether it can be used, releasing the lock at once; on
  // failure the open reason is copied into why, cut to why_size by snprintf.
  sqlite3* db = empty_is_new ? plat_regdb_acquire_new_if_empty(&err) : plat_regdb_acquire(&err);
  if (db) plat_regdb_release();
  if (!db && why && why_size) snprintf(why, why_size, "%s", plat_regdb_open_error());
  return db ? 0 : err;
}

static uint32_t reg_new_handle(int64_t id, uint32_t access, plat_hkey* out) {
  // nothrow new turns an allocation failure into an error code; the row was found under the lock,
  // but the handle is made after the lock is released.
  plat_reg_key* k = new (std::nothrow) plat_reg_key{k_key_magic, id, access & ~k_view_flags};
  if (!k) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  *out = k;
  return 0;
}

uint32_t plat_reg_open_key(plat_hkey parent, const char* subkey, uint32_t access,
                           plat_hkey* out) {
  if (!out) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  int64_t id;
  uint32_t err;
  // The rights asked for are not checked against the parent; they are stored on the new handle and
  // enforced when it is used.
  sqlite3* db = reg_enter(parent, 0, &id, &err);
  if (!db) return err;
  // On any lookup error no handle is made and *out stays null.
  err = plat_regdb_find(db, id, subkey, &id);
  plat_regdb_release();
  return err ? err : reg_new_handle(id, access, out);
}

uint32_t plat_reg_create_key(plat_hkey parent, const char* subkey, uint32_t access,
                             plat_hkey* out, bool* created) {
  if (!out) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  int64_t id;
  uint32_t err;
  bool made = false;
  sqlite3* db = reg_enter(parent, PLAT_KEY_CREATE_SUB_KEY, &id, &err);
  if (!db) return err;
  // Creation runs in one transaction, so a path of several missing keys is made whole or not at
  // all: for "a\\b\\c" with only "a" present, b and c are inserted, and a failing insert of c
  // rolls b back.
  err = plat_regdb_begin(db);
  if (!err) err = plat_regdb_end(db, plat_regdb_create(db, id, subkey, &id, &made));
  plat_regdb_release();
  if (err) return err;
  if (created) *created = made;
  return reg_new_handle(id, access, out);
}

uint32_t plat_reg_close_key(plat_hkey key) {
  if (key == PLAT_HKLM) return 0;
  if (key->magic != k_key_magic) return PLAT_ERROR_INVALID_HANDLE;
  key->magic = 0;
  delete key;
  return 0;
}

// Copies a stored value out with the caller-buffer rules: no buffer gives
// the size only; a short buffer gives PLAT_ERROR_MORE_DATA and the size.
static uint32_t reg_copy_out(sqlite3_stmt* st, int col, void* data, uint32_t* size) {
  uint32_t need = (uint32_t)sqlite3_column_bytes(st, col);
  const void* bytes = sqlite3_column_blob(st, col);
  uint32_t cap = *size;
  *size = need;
  // With no buffer only the size is reported: a caller passing null data learns that a 12-byte
  // value needs 12.
  if (!data) return 0;
  // *size already holds the needed length here, so the caller can retry with exactly that
  // capacity.
  if (cap < need) return PLAT_ERROR_MORE_DATA;
  if (need) memcpy(data, bytes, need);
  return 0;
}

uint32_t plat_reg_query_value(plat_hkey key, const char* name, uint32_t* type, void* data,
                              uint32_t* size) {
  // size may be null when only the type is wanted; data without size is refused because its
  // capacity is unknown.
  if (data && !size) return PLAT_ERROR_INVALID_PARAMETER;
  int64_t id;
  uint32_t err;
  sqlite3* db = reg_enter(key, PLAT_KEY_QUERY_VALUE, &id, &err);
  if (!db) return err;
  sqlite3_stmt* st = plat_regdb_prepare(
      db, "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2", "it", id,
      name ? name : "");
  int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
  if (rc == SQLITE_ROW) {
    if (type) *type = (uint32_t)sqlite3_column_int64(st, 0);
    // With size null nothing is copied, even when data is given.
    err = size ? reg_copy_out(st, 1, data, size) : 0;
  } else {
    err = rc == SQLITE_DONE ? PLAT_ERROR_FILE_NOT_FOUND : plat_regdb_error(db);
  }
  sqlite3_finalize(st);
  plat_regdb_release();
  return err;
}

static uint32_t reg_check_value(uint32_t type, const void* data, uint32_t size) {
  // REG_DWORD must be exactly 4 bytes and REG_QWORD 8; other types take any size, zero included.
  if (size && !data) return PLAT_ERROR_INVALID_PARAMETER;
  if (type == PLAT_REG_DWORD && size != 4) return PLAT_ERROR_INVALID_PARAMETER;
  if (type == PLAT_REG_QWORD && size != 8) return PLAT_ERROR_INVALID_PARAMETER;
  return 0;
}

uint32_t plat_reg_set_value(plat_hkey key, const char* name, uint32_t type, const void* data,
                            uint32_t size) {
  uint32_t err = reg_check_value(type, data, size);
  if (err) return err;
  int64_t id;
  sqlite3* db = reg_enter(key, PLAT_KEY_SET_VALUE, &id, &err);
  if (!db) return err;
  // One statement: the value is replaced whole or not at all; an existing
  // value keeps the spelling of its name.
  err = plat_regdb_exec(plat_regdb_prepare(
      db,
      "INSERT INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
      "itib", id, name ? name : "", (int64_t)type, data, size));
  plat_regdb_release();
  return err;
}

uint32_t plat_reg_delete_value(plat_hkey key, const char* name) {
  int64_t id;
  uint32_t err;
  sqlite3* db = reg_enter(key, PLAT_KEY_SET_VALUE, &id, &err);
  if (!db) return err;
  err = plat_regdb_exec(plat_regdb_prepare(
      db, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2", "it", id, name ? name : ""));
  // A DELETE that matches nothing still succeeds, so the changed-row count is what tells a missing
  // value apart.
  if (!err && sqlite3_changes(db) == 0) err = PLAT_ERROR_FILE_NOT_FOUND;
  // Inside a caller's transaction this only marks the purge to be done after the commit.
  if (!err) plat_regdb_purge_log(db);
  plat_regdb_release();
  return err;
}

uint32_t plat_reg_begin_transaction() { return plat_regdb_txn_begin(); }

uint32_t plat_reg_end_transaction(bool commit) { return plat_regdb_txn_end(commit); }

// The recursive query yields ?1 and every key below it through parent links; both deletes start
// with it.
static const char k_subtree[] =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
    "SELECT k.id FROM reg_keys k JOIN sub ON k.parent = sub.id) ";

// Removes the values and subkeys of id, and id itself when with_self.
static uint32_t reg_remove_tree(sqlite3* db, int64_t id, bool with_self) {
  char sql[512];
  // Values go first, across the whole subtree including the starting key, so its values are
  // removed even when with_self is false.
  snprintf(sql, sizeof sql, "%sDELETE FROM reg_values WHERE key IN sub", k_subtree);
  uint32_t err = plat_regdb_exec(plat_regdb_prepare(db, sql, "i", id));
  if (err) return err;
  // When ?2 is 0 the starting key's own row survives: deleting a tree with an empty subkey clears
  // the handle's key but keeps it.
  snprintf(sql, sizeof sql, "%sDELETE FROM reg_keys WHERE id IN sub AND (id <> ?1 OR ?2)",
           k_subtree);
  return plat_regdb_exec(plat_regdb_prepare(db, sql, "ii", id, (int64_t)with_self));
}

static uint32_t reg_has_subkeys(sqlite3* db, int64_t id, bool* has) {
  sqlite3_stmt* st =
      plat_regdb_prepare(db, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1", "i", id);
  int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
  sqlite3_finalize(st);
  *has = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : plat_regdb_error(db);
}

static uint32_t reg_delete(plat_hkey parent, const char* subkey, bool tree) {
  int64_t id;
  uint32_t err;
  sqlite3* db = reg_enter(parent, 0, &id, &err);
  if (!db) return err;
  err = plat_regdb_begin(db);
  if (!err) {
    int64_t target = id;
    err = plat_regdb_find(db, id, subkey, &target);
    // whole || !tree decides with_self: deleting a key always removes the key itself, while a tree
    // delete with an empty subkey keeps it.
    bool whole = subkey && *subkey;
    // Neither call removes the root key itself.
    if (!err && target == 0 && (!tree || whole)) err = PLAT_ERROR_ACCESS_DENIED;
    bool has = false;
    if (!err && !tree) err = reg_has_subkeys(db, target, &has);
    if (!err && has) err = PLAT_ERROR_ACCESS_DENIED;
    if (!err) err = reg_remove_tree(db, target, whole || !tree);
    // Called with any earlier error too, so the transaction is rolled back; the log is purged only
    // after a successful end.
    err = plat_regdb_end(db, err);
    if (!err) plat_regdb_purge_log(db);
  }
  plat_regdb_release();
  return err;
}

uint32_t plat_reg_delete_key(plat_hkey parent, const char* subkey) {
  return reg_delete(parent, subkey, false);
}

uint32_t plat_reg_delete_tree(plat_hkey parent, const char* subkey) {
  return reg_delete(parent, subkey, true);
}

// Copies a name with the enumeration rules: *len is the capacity in bytes
// (NUL included) on entry and the length without NUL on success.
static uint32_t reg_copy_name(const char* src, char* name, uint32_t* len) {
  if (!name || !len) return PLAT_ERROR_INVALID_PARAMETER;
  size_t n = strlen(src);
  // The capacity must include the NUL: a 5-byte name needs *len of at least 6, and on
  // PLAT_ERROR_MORE_DATA *len is left unchanged.
  if (n + 1 > *len) return PLAT_ERROR_MORE_DATA;
  memcpy(name, src, n + 1);
  *len = (uint32_t)n;
  return 0;
}

uint32_t plat_reg_enum_key(plat_hkey key, uint32_t index, char* name, uint32_t* name_len) {
  int64_t id;
  uint32_t err;
  sqlite3* db = reg_enter(key, PLAT_KEY_ENUMERATE_SUB_KEYS, &id, &err);
  if (!db) return err;
  // Each call reruns the query with OFFSET index, so index n is the (n+1)th name in
  // case-insensitive order; keys added or removed between calls shift later positions.
  sqlite3_stmt* st = plat_regdb_prepare(db,
                                        "SELECT name FROM reg_keys WHERE parent = ?1 "
                                        "ORDER BY name COLLATE NOCASE, name LIMIT 1 OFFSET ?2",
                                        "ii", id, (int64_t)index);
  int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
  if (rc == SQLITE_ROW)
    err = reg_copy_name((const char*)sqlite3_column_text(st, 0), name, name_len);
  else
    err = rc == SQLITE_DONE ? PLAT_ERROR_NO_MORE_ITEMS : plat_regdb_error(db);
  sqlite3_finalize(st);
  plat_regdb_release();
  return err;
}

uint32_t plat_reg_enum_value(plat_hkey key, uint32_t index, char* name, uint32_t* name_len,
                             uint32_t* type, void* data, uint32_t* size) {
  if (data && !size) return PLAT_ERROR_INVALID_PARAMETER;
  int64_t id;
  uint32_t err;
  sqlite3* db = reg_enter(key, PLAT_KEY_QUERY_VALUE, &id, &err);
  if (!db) return err;
  sqlite3_stmt* st = plat_regdb_prepare(db,
                                        "SELECT name, type, data FROM reg_values WHERE key = ?1 "
                                        "ORDER BY name COLLATE NOCASE, name LIMIT 1 OFFSET ?2",
                                        "ii", id, (int64_t)index);
  int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
  if (rc == SQLITE_ROW) {
    err = reg_copy_name((const char*)sqlite3_column_text(st, 0), name, name_len);
    // Type and data are filled only when the name fits.
    if (!err && type) *type = (uint32_t)sqlite3_column_int64(st, 1);
    if (!err && size) err = reg_copy_out(st, 2, data, size);
  } else {
    err = rc == SQLITE_DONE ? PLAT_ERROR_NO_MORE_ITEMS : plat_regdb_error(db);
  }
  sqlite3_finalize(st);
  plat_regdb_release();
  return err;
}

uint32_t plat_reg_set_dacl(plat_hkey key, const plat_acl* acl) {
  if (!acl) return PLAT_ERROR_INVALID_PARAMETER;
  char text[1024];
  plat_acl_format(acl, text, sizeof text);
  int64_t id;
  uint32_t err;
  // Replacing the access list needs write-DAC rights; it is kept as the formatted text in
  // reg_keys.dacl.
  sqlite3* db = reg_enter(key, PLAT_WRITE_DAC, &id, &err);
  if (!db) return err;
  err = plat_regdb_exec(
      plat_regdb_prepare(db, "UPDATE reg_keys SET dacl = ?2 WHERE id = ?1", "it", id, text));
  plat_regdb_release();
  return err;
}

uint32_t plat_reg_get_dacl_text(plat_hkey key, char* out, size_t size) {
  if (!out || size == 0) return PLAT_ERROR_INVALID_PARAMETER;
  int64_t id;
  uint32_t err;
  sqlite3* db = reg_enter(key, 0, &id, &err);
  if (!db) return err;
  sqlite3_stmt* st = plat_regdb_prepare(db, "SELECT dacl FROM reg_keys WHERE id = ?1", "i", id);
  int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
  if (rc == SQLITE_ROW) {
    const char* text = (const char*)sqlite3_column_text(st, 0);
    size_t n = strlen(text);
    // n < size leaves room for the NUL: a 10-byte text needs size of at least 11; a shorter buffer
    // gives PLAT_ERROR_INSUFFICIENT_BUFFER with out untouched.
    err = n < size ? 0u : (uint32_t)PLAT_ERROR_INSUFFICIENT_BUFFER;
    if (!err) memcpy(out, text, n + 1);
  } else {
    err = plat_regdb_error(db);
  }
  sqlite3_finalize(st);
  plat_regdb_release();
  return err;
}
