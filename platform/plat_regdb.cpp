// The registry's storage: one SQLite database per system root, in WAL mode
// with a busy timeout so that several processes can use it at once. Every
// statement binds its arguments; no text is ever pasted into SQL.
#include "platform/plat_regdb.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sys/file.h>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "platform/plat_checked.h"
#include "platform/plat_root.h"

static const char k_schema[] =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " dacl TEXT NOT NULL DEFAULT '');"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_name ON reg_keys(parent, name COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL,"
    " data BLOB NOT NULL, PRIMARY KEY(key, name));"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name) VALUES(0, -1, '');";

static struct {
  std::recursive_mutex lock;
  sqlite3* db;
  pid_t pid;
  char path[4096];
  char open_error[sizeof path + 512];  // why the last open failed: the path and the reason
  bool in_txn;           // a caller's transaction is open (the lock is held)
  bool purge_pending;    // a deletion in it: purge the log once it ends
} g_reg;

uint32_t plat_regdb_error(sqlite3* db) {
  int rc = db ? sqlite3_errcode(db) : SQLITE_ERROR;
  return rc == SQLITE_NOMEM ? PLAT_ERROR_NOT_ENOUGH_MEMORY : PLAT_ERROR_REGISTRY_IO_FAILED;
}

static void note_open_error(const char* path, const char* why) {
  snprintf(g_reg.open_error, sizeof g_reg.open_error, "%s: %s", path, why);
}

// A damaged page shows only when it is read: the quick check reads them
// all once per process, so that damage is told at start-up and not taken
// for missing values.
static bool regdb_intact(sqlite3* db, const char* path) {
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW;
  const char* result = ok ? (const char*)sqlite3_column_text(st, 0) : sqlite3_errmsg(db);
  ok = ok && result && strcmp(result, "ok") == 0;
  if (!ok) note_open_error(path, result ? result : "quick check failed");
  sqlite3_finalize(st);
  return ok;
}

static bool regdb_has_tables(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool has = sqlite3_prepare_v2(db,
                                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                "name IN ('reg_keys', 'reg_values')",
                                -1, &st, nullptr) == SQLITE_OK &&
             sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 2;
  sqlite3_finalize(st);
  return has;
}

// Switching to WAL and making the tables take locks that SQLite's busy
// timeout does not always wait for; processes that open the registry at
// the same moment take turns through a lock file instead. The file is made
// under that lock too, so that no process finds another's new file before
// it holds a registry.
static int regdb_lock(const char* path) {
  std::string lock_path = std::string(path) + ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    note_open_error(lock_path.c_str(), strerror(errno));
    return -1;
  }
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  return lock;
}

// fd is the file opened before the lock was taken, or -1 when there was
// none: it is made then, owner-only before SQLite opens it, since the
// registry holds secrets (API keys); SQLite gives its -wal and -shm files
// the same mode. An empty file that was there already is no registry (a
// file system that lost a recently written file's data leaves one); it is
// used only when the caller knows the machine to be new.
static uint32_t regdb_make_file(const char* path, int fd, bool empty_is_new) {
  bool found = fd >= 0;
  if (!found) fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    note_open_error(path, strerror(errno));
    return PLAT_ERROR_REGISTRY_IO_FAILED;
  }
  struct stat st;
  bool empty = found && fstat(fd, &st) == 0 && st.st_size == 0;
  close(fd);
  if (!empty || empty_is_new) return 0;
  note_open_error(path, "the file is empty");
  return PLAT_ERROR_NOT_REGISTRY_FILE;
}

// WAL, and the tables when the file has none yet; called under the lock.
static bool regdb_setup(sqlite3* db) {
  bool ok = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                         nullptr, nullptr) == SQLITE_OK;
  // A registry that has its tables is only read here, so that opening it
  // does not wait for another process's open transaction.
  bool made = ok && regdb_has_tables(db);
  ok = ok && (made || plat_regdb_begin(db) == 0);
  if (ok && !made) {
    ok = sqlite3_exec(db, k_schema, nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = plat_regdb_end(db, ok ? 0u : (uint32_t)PLAT_ERROR_REGISTRY_IO_FAILED) == 0;
  }
  return ok;
}

static sqlite3* regdb_connect(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    note_open_error(path, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 30000);
  if (sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !regdb_setup(db)) {
    note_open_error(path, sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The registry holds the controller's address and the host's settings:
// one that others could write (or replace) is refused, and it is never
// made through a symbolic link that leads nowhere.
// Another process may make the file between the check and the look at
// what is there: then the check is made again.
static bool regdb_trusted(const char* path) {
  plat_checked_clear();
  struct stat st;
  for (int look = 0; look < 3; look++) {
    if (plat_checked_path(path, PLAT_CHECKED_FILE) == 0) return true;
    if (errno != ENOENT) break;
    if (lstat(path, &st) != 0) return true;  // nothing there: it is made, and not through a link
    if (S_ISLNK(st.st_mode)) {
      plat_checked_refuse(path, "is a symbolic link to nothing");
      break;
    }
    plat_checked_clear();  // made meanwhile
  }
  snprintf(g_reg.open_error, sizeof g_reg.open_error, "%s", plat_checked_failure());
  return false;
}

// A registry on a file system mounted read-only, for commands that only
// read: no lock file, no set-up. SQLite reads a WAL database there only
// when its -shm file exists; else it reads the main file as it stands.
static sqlite3* regdb_open_read_only(const char* path, uint32_t* err) {
  std::string uri = "file:";
  for (const char* p = path; *p; p++) uri += *p == '%' ? "%25" : *p == '?' ? "%3f" : *p == '#' ? "%23" : std::string(1, *p);
  for (const char* mode : {"?mode=ro", "?immutable=1"}) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2((uri + mode).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc == SQLITE_OK && regdb_has_tables(db)) {
      sqlite3_busy_timeout(db, 30000);
      if (regdb_intact(db, path)) return db;
    } else if (rc == SQLITE_OK) {
      note_open_error(path, "holds no registry tables");
    } else {
      note_open_error(path, db ? sqlite3_errmsg(db) : "out of memory");
    }
    sqlite3_close(db);
  }
  *err = PLAT_ERROR_REGISTRY_IO_FAILED;
  return nullptr;
}

// The file is opened before the lock is taken, so that a file this process
// may not use is named itself rather than its lock file.
static sqlite3* regdb_open(const char* path, bool empty_is_new, uint32_t* err) {
  *err = PLAT_ERROR_REGISTRY_IO_FAILED;
  if (!regdb_trusted(path)) {
    *err = PLAT_ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (plat_root_read_only()) return regdb_open_read_only(path, err);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    note_open_error(path, strerror(errno));
    return nullptr;
  }
  int lock = regdb_lock(path);
  if (lock < 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  uint32_t made = regdb_make_file(path, fd, empty_is_new);
  sqlite3* db = made ? nullptr : regdb_connect(path);
  close(lock);
  if (db && !regdb_intact(db, path)) {
    sqlite3_close(db);
    db = nullptr;
  }
  *err = db ? 0 : made ? made : (uint32_t)PLAT_ERROR_REGISTRY_IO_FAILED;
  return db;
}

// After a full disk, an I/O error or a lack of memory SQLite may roll the
// whole of a caller's transaction back by itself. Whatever the change would
// do after that would be stored on its own, each operation a transaction of
// its own: every later operation of the change fails instead.
static bool txn_ended_by_sqlite() { return g_reg.in_txn && sqlite3_get_autocommit(g_reg.db); }

static sqlite3* regdb_acquire(bool empty_is_new, uint32_t* err) {
  char path[4096];
  if (plat_root_path(path, sizeof path, "registry.db") != 0) {
    *err = PLAT_ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  g_reg.lock.lock();
  // A forked child must not use its parent's connection: drop it unclosed.
  if (g_reg.db && g_reg.pid != getpid()) {
    g_reg.db = nullptr;
    g_reg.in_txn = false;
  }
  if (g_reg.db && strcmp(g_reg.path, path) == 0) {
    if (!txn_ended_by_sqlite()) return g_reg.db;
    g_reg.lock.unlock();
    *err = PLAT_ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  if (g_reg.in_txn) {  // the root changed under an open transaction
    g_reg.lock.unlock();
    *err = PLAT_ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  if (g_reg.db) sqlite3_close(g_reg.db);
  g_reg.db = regdb_open(path, empty_is_new, err);
  if (!g_reg.db) {
    g_reg.lock.unlock();
    return nullptr;
  }
  g_reg.pid = getpid();
  strcpy(g_reg.path, path);
  return g_reg.db;
}

sqlite3* plat_regdb_acquire(uint32_t* err) { return regdb_acquire(false, err); }

sqlite3* plat_regdb_acquire_new_if_empty(uint32_t* err) { return regdb_acquire(true, err); }

void plat_regdb_release() { g_reg.lock.unlock(); }

const char* plat_regdb_open_error() { return g_reg.open_error; }

static uint32_t regdb_run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : plat_regdb_error(db);
}

// Inside a caller's transaction an operation is a savepoint: a failed one
// is undone alone and the transaction goes on.
uint32_t plat_regdb_begin(sqlite3* db) {
  return regdb_run(db, g_reg.in_txn ? "SAVEPOINT op" : "BEGIN IMMEDIATE");
}

uint32_t plat_regdb_end(sqlite3* db, uint32_t result) {
  if (g_reg.in_txn) {
    if (result != 0) regdb_run(db, "ROLLBACK TO op");
    uint32_t err = regdb_run(db, "RELEASE op");
    return result ? result : err;
  }
  if (result != 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
  uint32_t err = plat_regdb_error(db);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return err;
}

void plat_regdb_purge_log(sqlite3* db) {
  if (g_reg.in_txn) {
    g_reg.purge_pending = true;
    return;
  }
  // Busy only while another process reads; the log is then emptied by the
  // next deletion or checkpoint.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

static int regdb_bind(sqlite3_stmt* st, int i, char t, va_list* ap) {
  if (t == 'i') return sqlite3_bind_int64(st, i, va_arg(*ap, int64_t));
  if (t == 't') return sqlite3_bind_text(st, i, va_arg(*ap, const char*), -1, SQLITE_STATIC);
  const void* data = va_arg(*ap, const void*);
  uint32_t size = va_arg(*ap, uint32_t);
  // A NULL pointer would bind SQL NULL; an empty value is an empty blob.
  if (size == 0) return sqlite3_bind_zeroblob(st, i, 0);
  return sqlite3_bind_blob(st, i, data, (int)size, SQLITE_STATIC);
}

sqlite3_stmt* plat_regdb_prepare(sqlite3* db, const char* sql, const char* types, ...) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
  va_list ap;
  va_start(ap, types);
  int rc = SQLITE_OK;
  for (int i = 0; types[i] && rc == SQLITE_OK; i++) rc = regdb_bind(st, i + 1, types[i], &ap);
  va_end(ap);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

uint32_t plat_regdb_exec(sqlite3_stmt* st) {
  if (!st) return PLAT_ERROR_REGISTRY_IO_FAILED;
  int rc = sqlite3_step(st);
  sqlite3* db = sqlite3_db_handle(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? 0 : plat_regdb_error(db);
}

uint32_t plat_regdb_check_path(const char* path) {
  if (!path || !*path) return 0;
  if (path[0] == '\\') return PLAT_ERROR_BAD_PATHNAME;
  size_t run = 0;
  for (const char* p = path; *p; p++) {
    if (*p != '\\') {
      if (++run > 255) return PLAT_ERROR_INVALID_PARAMETER;
      continue;
    }
    if (run == 0) return PLAT_ERROR_BAD_PATHNAME;
    run = 0;
  }
  return 0;
}

// Looks up one child by name (case-insensitive): 0, 2, or a storage error.
static uint32_t regdb_child(sqlite3* db, int64_t parent, const char* name, int64_t* id) {
  sqlite3_stmt* st = plat_regdb_prepare(
      db, "SELECT id FROM reg_keys WHERE parent = ?1 AND name = ?2 COLLATE NOCASE", "it",
      parent, name);
  if (!st) return plat_regdb_error(db);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) *id = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (rc == SQLITE_ROW) return 0;
  return rc == SQLITE_DONE ? PLAT_ERROR_FILE_NOT_FOUND : plat_regdb_error(db);
}

static uint32_t regdb_walk(sqlite3* db, int64_t parent, const char* path, int64_t* id,
                           bool create, bool* created) {
  uint32_t err = plat_regdb_check_path(path);
  if (err) return err;
  int64_t cur = parent;
  bool made = false;
  const char* p = path ? path : "";
  while (*p) {
    const char* end = strchr(p, '\\');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    char name[256];
    memcpy(name, p, len);
    name[len] = '\0';
    err = regdb_child(db, cur, name, &cur);
    made = false;
    if (err == PLAT_ERROR_FILE_NOT_FOUND && create) {
      err = plat_regdb_exec(plat_regdb_prepare(
          db, "INSERT INTO reg_keys(parent, name) VALUES(?1, ?2)", "it", cur, name));
      if (!err) cur = sqlite3_last_insert_rowid(db);
      made = true;
    }
    if (err) return err;
    p += len;
    if (*p == '\\') p++;
  }
  *id = cur;
  if (created) *created = made;
  return 0;
}

uint32_t plat_regdb_find(sqlite3* db, int64_t parent, const char* path, int64_t* id) {
  return regdb_walk(db, parent, path, id, false, nullptr);
}

uint32_t plat_regdb_create(sqlite3* db, int64_t parent, const char* path, int64_t* id,
                           bool* created) {
  return regdb_walk(db, parent, path, id, true, created);
}

uint32_t plat_regdb_key_alive(sqlite3* db, int64_t id) {
  sqlite3_stmt* st = plat_regdb_prepare(db, "SELECT 1 FROM reg_keys WHERE id = ?1", "i", id);
  if (!st) return plat_regdb_error(db);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc == SQLITE_ROW) return 0;
  return rc == SQLITE_DONE ? PLAT_ERROR_KEY_DELETED : plat_regdb_error(db);
}

uint32_t plat_regdb_txn_begin() {
  uint32_t err = 0;
  sqlite3* db = plat_regdb_acquire(&err);
  if (!db) return err;
  if (g_reg.in_txn) err = PLAT_ERROR_INVALID_FUNCTION;
  if (!err) err = regdb_run(db, "BEGIN IMMEDIATE");
  if (err) {
    plat_regdb_release();
    return err;
  }
  g_reg.in_txn = true;
  g_reg.purge_pending = false;
  return 0;  // the lock stays held until plat_regdb_txn_end
}

uint32_t plat_regdb_txn_end(bool commit) {
  g_reg.lock.lock();
  if (!g_reg.in_txn || !g_reg.db || g_reg.pid != getpid()) {
    g_reg.lock.unlock();
    return PLAT_ERROR_INVALID_FUNCTION;
  }
  sqlite3* db = g_reg.db;
  // Rolled back already: nothing of the change is stored, so a rollback
  // has done its work and a commit fails.
  bool ended = txn_ended_by_sqlite();
  g_reg.in_txn = false;
  uint32_t err = ended    ? (commit ? (uint32_t)PLAT_ERROR_REGISTRY_IO_FAILED : 0u)
                 : commit ? plat_regdb_end(db, 0)
                          : regdb_run(db, "ROLLBACK");
  if (!err && commit && g_reg.purge_pending) plat_regdb_purge_log(db);
  g_reg.purge_pending = false;
  g_reg.lock.unlock();  // this call's
  g_reg.lock.unlock();  // plat_regdb_txn_begin's
  return err;
}
