// The registry stand-in: names without case, typed values and the caller
// buffer rules, enumeration, deletion, access, recorded access lists,
// several writing processes, and the qx-reg tool.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_regdb.h"
#include "platform/plat_registry.h"
#include "tests/unit/support/load.h"
#include "tests/unit/support/syscall_guard.h"
#include "tests/unit/support/syscall_trap.h"
#include "tests/unit/support/test_root.h"

namespace {

// Creates or opens a key under the machine root with the given access. A failure is recorded
// against the test together with the path, but the test goes on.
plat_hkey create(const char* path, uint32_t access = PLAT_KEY_ALL_ACCESS) {
  plat_hkey k = nullptr;
  EXPECT_EQ(plat_reg_create_key(PLAT_HKLM, path, access, &k, nullptr), 0u) << path;
  return k;
}

// Reads a value in two calls. The first passes no buffer and only learns the size. The second
// fills a string of exactly that size, so the result keeps every stored byte, including a string's
// terminating NUL.
std::string query(plat_hkey k, const char* name, uint32_t* type = nullptr) {
  uint32_t size = 0;
  EXPECT_EQ(plat_reg_query_value(k, name, type, nullptr, &size), 0u) << name;
  std::string data(size, '\0');
  EXPECT_EQ(plat_reg_query_value(k, name, type, data.data(), &size), 0u) << name;
  return data;
}

// Collects the names of all direct subkeys by index until the enumeration stops. The loop must end
// on NO_MORE_ITEMS and not on any other error. The length is reset before each call because the
// call overwrites it with the length of the name it returned.
std::vector<std::string> subkeys(plat_hkey k) {
  std::vector<std::string> names;
  char name[256];
  uint32_t len = sizeof name, err;
  for (uint32_t i = 0; (err = plat_reg_enum_key(k, i, name, &len)) == 0; i++, len = sizeof name)
    names.push_back(name);
  EXPECT_EQ(err, PLAT_ERROR_NO_MORE_ITEMS);
  return names;
}

// Runs a shell command and returns its exit code, or "signal", followed by a colon and everything
// it wrote to stdout. For example, a silent success gives "0:" and a failure with stderr sent to
// /dev/null gives "1:".
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal") + ":" + out;
}

}  // namespace

// Creating a key twice under different case finds the same key, and later writes under other case
// reach the same value. Names keep the spelling they were first given.
TEST(PlatRegistry, NamesIgnoreCaseAndKeepTheirSpelling) {
  qx_test::TempRoot root;
  bool created = false;
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\Agent", PLAT_KEY_ALL_ACCESS, &k,
                                &created), 0u);
  EXPECT_TRUE(created);
  plat_hkey again = nullptr;
  // Different case and a trailing backslash still name the existing key, so created comes back
  // false.
  ASSERT_EQ(plat_reg_create_key(PLAT_HKLM, "software\\VANTREL\\agent\\", PLAT_KEY_ALL_ACCESS,
                                &again, &created), 0u);
  EXPECT_FALSE(created);
  ASSERT_EQ(plat_reg_set_value(k, "Controller_Host", PLAT_REG_SZ, "a", 2), 0u);
  ASSERT_EQ(plat_reg_set_value(again, "CONTROLLER_HOST", PLAT_REG_SZ, "b", 2), 0u);
  // The write through the second handle replaced the first one's value, and the data holds both
  // bytes, "b" and its NUL.
  EXPECT_EQ(query(k, "controller_host"), std::string("b\0", 2));

  char name[64];
  uint32_t len = sizeof name;
  ASSERT_EQ(plat_reg_enum_value(k, 0, name, &len, nullptr, nullptr, nullptr), 0u);
  EXPECT_STREQ(name, "Controller_Host");
  // The length counts the 15 characters of the name without its terminator.
  EXPECT_EQ(len, 15u);
  plat_hkey parent = nullptr;
  // The 64-bit view flag is accepted together with read access.
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, "Software\\vantrel", PLAT_KEY_READ | PLAT_KEY_WOW64_64KEY,
                              &parent), 0u);
  // The subkey is listed as "Agent", the spelling of its first creation, not "agent".
  EXPECT_EQ(subkeys(parent), std::vector<std::string>{"Agent"});
  for (plat_hkey x : {k, again, parent}) EXPECT_EQ(plat_reg_close_key(x), 0u);
}

// Each type is stored and read back byte for byte with its type. Sizes that do not fit a
// fixed-width type are refused without touching the stored value.
TEST(PlatRegistry, TypedValuesRoundTripAndBadSizesAreRefused) {
  qx_test::TempRoot root;
  plat_hkey k = create("SOFTWARE\\Vantrel");
  uint32_t dw = 0xDEADBEEF;
  uint64_t qw = 0x0102030405060708ull;
  struct {
    const char* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"", PLAT_REG_SZ, std::string("default\0", 8)},
      {"sz_no_nul", PLAT_REG_SZ, "abc"},
      {"expand", PLAT_REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)},
      {"multi", PLAT_REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"dword", PLAT_REG_DWORD, std::string((const char*)&dw, 4)},
      {"qword", PLAT_REG_QWORD, std::string((const char*)&qw, 8)},
      {"reg_id_hash", PLAT_REG_BINARY, std::string("\0\x01\xff\0", 4)},
      {"empty", PLAT_REG_BINARY, ""},
      {"x'); DROP TABLE reg_keys;--", PLAT_REG_SZ, std::string("'\"\0", 3)},
  };
  // The empty name is the default value. "sz_no_nul" shows that a string is stored as given, with
  // no NUL added. "empty" is a zero-length binary value, and the quoted name is stored as literal
  // text.
  for (const auto& c : cases)
    ASSERT_EQ(plat_reg_set_value(k, c.name, c.type, c.data.data(), (uint32_t)c.data.size()), 0u)
        << c.name;
  for (const auto& c : cases) {
    uint32_t type = 0;
    EXPECT_EQ(query(k, c.name, &type), c.data) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  // A null name reads the same default value that was written under the empty name.
  EXPECT_EQ(query(k, nullptr), std::string("default\0", 8)) << "NULL names the default value";
  // A DWORD must be exactly 4 bytes and a QWORD exactly 8, so 3 and 4 bytes are refused.
  EXPECT_EQ(plat_reg_set_value(k, "dword", PLAT_REG_DWORD, &dw, 3), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat_reg_set_value(k, "qword", PLAT_REG_QWORD, &qw, 4), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(query(k, "qword"), std::string((const char*)&qw, 8)) << "unchanged";

  // A 5 MiB value is stored and read whole.
  std::string big(5 << 20, 'z');
  // 5 << 20 is 5242880 bytes, and the query returns all of them.
  ASSERT_EQ(plat_reg_set_value(k, "big", PLAT_REG_BINARY, big.data(), (uint32_t)big.size()), 0u);
  EXPECT_EQ(query(k, "big").size(), big.size());
  plat_reg_close_key(k);
}

// A query given a buffer too small gets MORE_DATA and the size it needs. Missing values, missing
// keys and malformed paths each get their own error.
TEST(PlatRegistry, QueryFollowsTheCallerBufferRules) {
  qx_test::TempRoot root;
  plat_hkey k = create("SOFTWARE\\Vantrel\\agent");
  ASSERT_EQ(plat_reg_set_value(k, "host_uuid", PLAT_REG_SZ, "0123456789", 11), 0u);
  char buf[32] = {};
  uint32_t type = 0, size = 4;
  // The value "0123456789" with its NUL is 11 bytes, which does not fit in 4. The size comes back
  // as 11.
  EXPECT_EQ(plat_reg_query_value(k, "host_uuid", &type, buf, &size), PLAT_ERROR_MORE_DATA);
  EXPECT_EQ(size, 11u);
  size = 11;
  EXPECT_EQ(plat_reg_query_value(k, "host_uuid", &type, buf, &size), 0u);
  EXPECT_STREQ(buf, "0123456789");
  // A data buffer without a size pointer is refused, because the call cannot know how much room
  // there is.
  EXPECT_EQ(plat_reg_query_value(k, "host_uuid", nullptr, buf, nullptr),
            PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat_reg_query_value(k, "missing", &type, buf, &size), PLAT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_reg_delete_value(k, "missing"), PLAT_ERROR_FILE_NOT_FOUND);

  plat_hkey none = nullptr;
  EXPECT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Nope\\agent", PLAT_KEY_READ, &none),
            PLAT_ERROR_FILE_NOT_FOUND);
  // A failed open leaves the output handle null.
  EXPECT_EQ(none, nullptr);
  struct {
    const char* path;
    uint32_t err;
  } bad[] = {{"\\SOFTWARE", PLAT_ERROR_BAD_PATHNAME},
             {"SOFTWARE\\\\Vantrel", PLAT_ERROR_BAD_PATHNAME},
             {"SOFTWARE\\", 0}};
  // A leading backslash and an empty component between two backslashes are bad paths, while one
  // trailing backslash is accepted. The trailing-backslash case therefore succeeds and opens a
  // handle, which is closed afterwards.
  for (const auto& b : bad)
    EXPECT_EQ(plat_reg_open_key(PLAT_HKLM, b.path, PLAT_KEY_READ, &none), b.err) << b.path;
  plat_reg_close_key(none);
  // A 256-character key name is refused as an invalid parameter.
  std::string long_name(256, 'n');
  EXPECT_EQ(plat_reg_create_key(PLAT_HKLM, long_name.c_str(), PLAT_KEY_ALL_ACCESS, &none, nullptr),
            PLAT_ERROR_INVALID_PARAMETER);
  plat_reg_close_key(k);
}

// Subkeys and values come back sorted by name without regard to case. A buffer too small for a
// name or for data gets MORE_DATA, and an index past the end gets NO_MORE_ITEMS.
TEST(PlatRegistry, EnumerationIsOrderedByNameAndEndsWithNoMoreItems) {
  qx_test::TempRoot root;
  plat_hkey k = create("SOFTWARE\\Vantrel");
  for (const char* sub : {"tarvo-agent", "Agent", "unified-agent", "WNQv2", "b"})
    plat_reg_close_key(create((std::string("SOFTWARE\\Vantrel\\") + sub).c_str()));
  // The order ignores case, so "b" comes before "tarvo-agent" and "WNQv2" comes after
  // "unified-agent", even though uppercase letters sort before lowercase ones in byte order.
  EXPECT_EQ(subkeys(k),
            (std::vector<std::string>{"Agent", "b", "tarvo-agent", "unified-agent", "WNQv2"}));
  char small[5];
  uint32_t len = sizeof small;
  // Index 2 is "tarvo-agent", 11 characters, which does not fit in 5 bytes.
  EXPECT_EQ(plat_reg_enum_key(k, 2, small, &len), PLAT_ERROR_MORE_DATA);
  len = sizeof small;
  EXPECT_EQ(plat_reg_enum_key(k, 1, small, &len), 0u);
  // Index 1 is "b", so the returned length is 1.
  EXPECT_EQ(len, 1u);

  uint32_t v = 1;
  for (const char* name : {"zeta", "Alpha", "beta"}) plat_reg_set_value(k, name, PLAT_REG_DWORD, &v, 4);
  char name[16];
  uint32_t size = 2, type = 0;
  len = sizeof name;
  // Values sort as Alpha, beta, zeta. Index 0's 4-byte DWORD does not fit the 2-byte data buffer,
  // so the call fails and reports 4 as the size needed.
  EXPECT_EQ(plat_reg_enum_value(k, 0, name, &len, &type, small, &size), PLAT_ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  len = sizeof name;
  EXPECT_EQ(plat_reg_enum_value(k, 2, name, &len, &type, nullptr, nullptr), 0u);
  EXPECT_STREQ(name, "zeta");
  len = sizeof name;
  // Three values exist, so index 3 ends the enumeration.
  EXPECT_EQ(plat_reg_enum_value(k, 3, name, &len, &type, nullptr, nullptr),
            PLAT_ERROR_NO_MORE_ITEMS);
  plat_reg_close_key(k);
}

// A key that still has subkeys cannot be deleted on its own. The tree delete removes it with every
// subkey and value, and a handle opened earlier then reports the key as deleted.
TEST(PlatRegistry, DeleteKeyRefusesSubkeysAndDeleteTreeRemovesAll) {
  qx_test::TempRoot root;
  plat_hkey leaf = create("SOFTWARE\\Vantrel\\agent\\deep");
  uint32_t v = 7;
  ASSERT_EQ(plat_reg_set_value(leaf, "v", PLAT_REG_DWORD, &v, 4), 0u);
  // "agent" still has the subkey "deep", so the single-key delete is refused.
  EXPECT_EQ(plat_reg_delete_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent"), PLAT_ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat_reg_delete_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\missing"), PLAT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_reg_delete_tree(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent"), 0u);
  // The open handle now names a deleted key.
  EXPECT_EQ(plat_reg_query_value(leaf, "v", nullptr, nullptr, &v), PLAT_ERROR_KEY_DELETED);
  plat_hkey k = nullptr;
  EXPECT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent", PLAT_KEY_READ, &k),
            PLAT_ERROR_FILE_NOT_FOUND);
  // A re-created key of the same name starts empty.
  plat_hkey fresh = create("SOFTWARE\\Vantrel\\agent\\deep");
  // The re-created key of the same name has no value "v".
  EXPECT_EQ(plat_reg_query_value(fresh, "v", nullptr, nullptr, &v), PLAT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_reg_delete_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent\\deep"), 0u);
  plat_reg_close_key(fresh);
  plat_reg_close_key(leaf);
}

// Every byte of the registry's files, for looking for a value's traces.
std::string registry_bytes(const qx_test::TempRoot& root) {
  std::string all;
  // The main file plus two companion files that may or may not exist. Files that are absent are
  // skipped.
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-journal"})
    if (std::filesystem::exists(root.file(name))) all += qx_test::read_file(root.file(name));
  return all;
}

// A deleted secret leaves no copy in the registry's files: not in the
// database (its freed space is overwritten) nor in the write-ahead log
// (emptied after a deletion), whether the value or its whole key went.
TEST(PlatRegistry, DeletedValuesLeaveNoCopyInTheFiles) {
  qx_test::TempRoot root;
  const std::string secret = "api-key-7f3a9c1e5b2d4f6a8c0e";
  plat_hkey k = create("SOFTWARE\\Vantrel\\agent");
  plat_hkey t = create("SOFTWARE\\Vantrel\\transport");
  // Each of the 12 rounds appends a different letter, so each write is a new string that begins
  // with the secret.
  for (int i = 0; i < 12; i++) {  // a key written again and again, as at each start
    std::string v = secret + (char)('a' + i);
    ASSERT_EQ(plat_reg_set_value(k, "ApiKey", PLAT_REG_SZ, v.c_str(), (uint32_t)v.size() + 1), 0u);
    ASSERT_EQ(plat_reg_set_value(t, "transport.conf", PLAT_REG_BINARY, v.data(), (uint32_t)v.size()), 0u);
  }
  // Checked before any deletion, so the later search for the secret is known to be able to find
  // it.
  ASSERT_NE(registry_bytes(root).find(secret), std::string::npos);  // the search sees them
  EXPECT_EQ(plat_reg_delete_value(k, "ApiKey"), 0u);
  EXPECT_EQ(plat_reg_delete_tree(PLAT_HKLM, "SOFTWARE\\Vantrel\\transport"), 0u);
  // Neither the deleted value nor the value under the deleted tree leaves the secret in any of the
  // files.
  EXPECT_EQ(registry_bytes(root).find(secret), std::string::npos);
  // The registry goes on working after the log was emptied.
  uint32_t one = 1;
  EXPECT_EQ(plat_reg_set_value(k, "After", PLAT_REG_DWORD, &one, 4), 0u);
  EXPECT_EQ(query(k, "After"), std::string("\x01\0\0\0", 4));
  plat_reg_close_key(t);
  plat_reg_close_key(k);
}

namespace {

// The key that the transaction tests change and then inspect.
const char k_settings[] = "SOFTWARE\\Vantrel\\agent";
const std::string k_secret = "old-key-5d1c9e7a3b";

// The settings as a change leaves them: "host", "port" and a secret key
// under one key.
void write_old_settings() {
  plat_hkey k = create(k_settings);
  // Each string's size counts its NUL: "old" is written as 4 bytes and "1" as 2.
  ASSERT_EQ(plat_reg_set_value(k, "host", PLAT_REG_SZ, "old", 4), 0u);
  ASSERT_EQ(plat_reg_set_value(k, "port", PLAT_REG_SZ, "1", 2), 0u);
  ASSERT_EQ(plat_reg_set_value(k, "key", PLAT_REG_SZ, k_secret.c_str(), (uint32_t)k_secret.size() + 1), 0u);
  plat_reg_close_key(k);
}

// One transaction of the new settings: two values rewritten, the key
// deleted, a new key made.
void change_settings() {
  // The settings key must already exist, since this opens it rather than creating it. "added" is
  // made last, after the settings handle is closed.
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, k_settings, PLAT_KEY_ALL_ACCESS, &k), 0u);
  ASSERT_EQ(plat_reg_set_value(k, "host", PLAT_REG_SZ, "new", 4), 0u);
  ASSERT_EQ(plat_reg_set_value(k, "port", PLAT_REG_SZ, "2", 2), 0u);
  ASSERT_EQ(plat_reg_delete_value(k, "key"), 0u);
  plat_reg_close_key(k);
  plat_reg_close_key(create("SOFTWARE\\Vantrel\\added"));
}

// "old", "new", or what the mix is.
std::string settings_now() {
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKLM, k_settings, PLAT_KEY_READ, &k) != 0) return "no key";
  uint32_t size = 0;
  bool has_key = plat_reg_query_value(k, "key", nullptr, nullptr, &size) == 0;
  std::string host = query(k, "host"), port = query(k, "port");
  plat_reg_close_key(k);
  plat_hkey added = nullptr;
  bool has_added = plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\added", PLAT_KEY_READ, &added) == 0;
  plat_reg_close_key(added);
  if (host == std::string("old\0", 4) && port == std::string("1\0", 2) && has_key && !has_added)
    return "old";
  if (host == std::string("new\0", 4) && port == std::string("2\0", 2) && !has_key && has_added)
    return "new";
  return "mix: host " + host + " port " + port + (has_key ? " key" : "") + (has_added ? " added" : "");
}

}  // namespace

// Until the transaction ends another process reads the old settings; at
// the end they change together (commit) or not at all, and a committed
// deletion leaves no copy of the secret in the files.
TEST(PlatRegistry, TransactionChangesTakeEffectTogetherOrNotAtAll) {
  // The command-line tool runs as a separate process, so it reads the registry from outside the
  // open transaction.
  std::string reg = std::string(QX_BINARY_DIR) + "/platform/qx-reg";
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    qx_test::TempRoot root;
    write_old_settings();
    ASSERT_EQ(plat_reg_begin_transaction(), 0u);
    // A second begin while a transaction is open is refused.
    EXPECT_EQ(plat_reg_begin_transaction(), PLAT_ERROR_INVALID_FUNCTION) << "one at a time";
    change_settings();
    EXPECT_EQ(settings_now(), "new") << "the writer sees its own changes";
    // While the transaction is still open, the other process still sees the host as "old".
    EXPECT_EQ(run(reg + " query 'SOFTWARE\\Vantrel\\agent' /v host"),
              "0:HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\agent\n    host    REG_SZ    old\n");
    ASSERT_EQ(plat_reg_end_transaction(commit), 0u);
    EXPECT_EQ(settings_now(), commit ? "new" : "old");
    // After a commit the deleted secret is gone from the files. After a rollback the value "key"
    // is back, so its text is still present.
    EXPECT_EQ(registry_bytes(root).find(k_secret) == std::string::npos, commit);
    // Once the transaction has ended, a further end is refused.
    EXPECT_EQ(plat_reg_end_transaction(true), PLAT_ERROR_INVALID_FUNCTION) << "none is open";
  }
}

// A process killed before the end keeps none of its changes, and the
// registry stays usable for the next one.
TEST(PlatRegistry, KillInsideATransactionKeepsTheOldSettings) {
  // The child begins a transaction, makes the whole change and kills itself with SIGKILL, so no
  // cleanup or end of the transaction can run. _exit(2) is reached only if raise returns.
  qx_test::TempRoot root;
  write_old_settings();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (plat_reg_begin_transaction() != 0) _exit(1);
    change_settings();
    raise(SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // The parent sees none of the child's changes. It can then run a full transaction of its own,
  // which shows the registry is not left locked.
  EXPECT_EQ(settings_now(), "old");
  ASSERT_EQ(plat_reg_begin_transaction(), 0u);
  change_settings();
  ASSERT_EQ(plat_reg_end_transaction(true), 0u);
  EXPECT_EQ(settings_now(), "new");
}

namespace {

// A full disk as SQLite meets it: the registry may not grow past the pages
// it has now; false lifts the limit again.
void fill_the_disk(bool full) {
  // The shared database handle is borrowed and must be released afterwards. SQLite does not reduce
  // max_page_count below the file's current page count, so asking for 1 caps the file at the size
  // it has now.
  uint32_t err = 0;
  sqlite3* db = plat_regdb_acquire(&err);
  ASSERT_NE(db, nullptr) << err;
  const char* sql = full ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  plat_regdb_release();
}

}  // namespace

// A write that fails for want of room in the middle of a change: SQLite
// rolls the whole transaction back by itself. Nothing of the change is
// stored then, neither what came before the failure nor what the caller
// does after it; the caller's rollback ends the change, a commit reports
// the loss, and once there is room again a change goes through whole.
TEST(PlatRegistry, FailedWriteInsideATransactionStoresNothingOfIt) {
  // Rollback is tried first, then commit, each against a fresh root.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    qx_test::TempRoot root;
    write_old_settings();
    fill_the_disk(true);
    ASSERT_EQ(plat_reg_begin_transaction(), 0u);
    plat_hkey k = nullptr;
    ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, k_settings, PLAT_KEY_ALL_ACCESS, &k), 0u);
    // 64 KiB of host text needs pages that the capped file cannot get, so this write fails.
    const std::string host(64 * 1024, 'h');  // more pages than the file has room for
    EXPECT_NE(plat_reg_set_value(k, "host", PLAT_REG_SZ, host.c_str(), (uint32_t)host.size() + 1), 0u);
    // After the failure SQLite has already rolled the transaction back, so later writes in the
    // same change also fail instead of being stored on their own.
    EXPECT_NE(plat_reg_set_value(k, "port", PLAT_REG_SZ, "2", 2), 0u) << "the change is over";
    EXPECT_NE(plat_reg_delete_value(k, "key"), 0u);
    plat_hkey added = nullptr;
    EXPECT_NE(plat_reg_create_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\added", PLAT_KEY_ALL_ACCESS, &added, nullptr), 0u);
    plat_reg_close_key(k);
    // Ending with a rollback succeeds. Ending with a commit reports an error, because the work has
    // already been lost.
    EXPECT_EQ(plat_reg_end_transaction(commit) == 0, !commit);
    EXPECT_EQ(settings_now(), "old");
    // With the cap lifted, a full change commits and reads back as "new".
    fill_the_disk(false);
    ASSERT_EQ(plat_reg_begin_transaction(), 0u);
    change_settings();
    ASSERT_EQ(plat_reg_end_transaction(true), 0u);
    EXPECT_EQ(settings_now(), "new");
  }
}

// A handle may only do what its access mask allows. A read handle cannot write, delete or create
// subkeys, and a write handle cannot read.
TEST(PlatRegistry, AccessRightsOfTheHandleAreChecked) {
  qx_test::TempRoot root;
  plat_reg_close_key(create("SOFTWARE\\Vantrel"));
  plat_hkey ro = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel", PLAT_KEY_READ, &ro), 0u);
  uint32_t v = 1;
  EXPECT_EQ(plat_reg_set_value(ro, "x", PLAT_REG_DWORD, &v, 4), PLAT_ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat_reg_delete_value(ro, "x"), PLAT_ERROR_ACCESS_DENIED);
  plat_hkey sub = nullptr;
  EXPECT_EQ(plat_reg_create_key(ro, "child", PLAT_KEY_ALL_ACCESS, &sub, nullptr),
            PLAT_ERROR_ACCESS_DENIED);
  plat_hkey wo = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel", PLAT_KEY_WRITE, &wo), 0u);
  EXPECT_EQ(plat_reg_set_value(wo, "x", PLAT_REG_DWORD, &v, 4), 0u);
  // The data pointer is null and &v serves as the size pointer. Reading needs read access, which
  // this handle lacks.
  EXPECT_EQ(plat_reg_query_value(wo, "x", nullptr, nullptr, &v), PLAT_ERROR_ACCESS_DENIED);
  plat_reg_close_key(ro);
  plat_reg_close_key(wo);
}

// An access list is stored on the key it was set on. Setting it needs WRITE_DAC on the handle, and
// subkeys do not show it in their own record.
TEST(PlatRegistry, AccessListIsRecordedPerKey) {
  qx_test::TempRoot root;
  plat_ace aces[3] = {
      {PLAT_SET_ACCESS, PLAT_GENERIC_ALL, PLAT_SUB_CONTAINERS_AND_OBJECTS_INHERIT,
       PLAT_TRUSTEE_IS_SID, PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP, PLAT_SID_ADMINISTRATORS},
      {PLAT_SET_ACCESS, PLAT_GENERIC_ALL, PLAT_SUB_CONTAINERS_AND_OBJECTS_INHERIT,
       PLAT_TRUSTEE_IS_SID, PLAT_TRUSTEE_IS_WELL_KNOWN_GROUP, PLAT_SID_LOCAL_SYSTEM},
      {PLAT_SET_ACCESS, PLAT_GENERIC_ALL, PLAT_SUB_CONTAINERS_AND_OBJECTS_INHERIT,
       PLAT_TRUSTEE_IS_NAME, PLAT_TRUSTEE_IS_USER, PLAT_TRUSTEE_CURRENT_USER}};
  plat_acl* acl = nullptr;
  // Builds one list from the three entries, in the order given, which is the order the text later
  // shows.
  ASSERT_EQ(plat_acl_build(aces, 3, &acl), 0u);
  plat_reg_close_key(create("SOFTWARE\\Vantrel\\agent"));
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel", PLAT_KEY_READ, &k), 0u);
  // A read handle lacks WRITE_DAC, so setting the list is refused.
  EXPECT_EQ(plat_reg_set_dacl(k, acl), PLAT_ERROR_ACCESS_DENIED);
  plat_reg_close_key(k);
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel",
                              PLAT_WRITE_DAC | PLAT_KEY_ENUMERATE_SUB_KEYS, &k), 0u);
  ASSERT_EQ(plat_reg_set_dacl(k, acl), 0u);
  char text[256];
  ASSERT_EQ(plat_reg_get_dacl_text(k, text, sizeof text), 0u);
  // One entry per ace, in build order, separated by semicolons.
  EXPECT_STREQ(text, "S-1-5-32-544:10000000:3;S-1-5-18:10000000:3;CURRENT_USER:10000000:3");
  plat_hkey child = nullptr;
  ASSERT_EQ(plat_reg_open_key(k, "agent", PLAT_KEY_READ, &child), 0u);
  ASSERT_EQ(plat_reg_get_dacl_text(child, text, sizeof text), 0u);
  // The child's record stays empty even though the entries carry inheritance flags.
  EXPECT_STREQ(text, "") << "each key has its own record";
  plat_reg_close_key(child);
  plat_reg_close_key(k);
  plat_acl_free(acl);
}

// Four helper processes write at the same time, each 40 values under its own prefix p0_ to p3_.
// All 160 must survive, and the database file must be readable and writable by its owner only.
TEST(PlatRegistry, SeveralProcessesWriteAtOnceWithoutLosingValues) {
  qx_test::TempRoot root;
  std::string helper = qx_test::helper_path("plat_helper");
  std::vector<FILE*> procs;
  for (int i = 0; i < 4; i++) {
    std::string cmd = helper + " regwrite 'SOFTWARE\\Vantrel\\agent' p" + std::to_string(i) + "_ 40";
    procs.push_back(popen(cmd.c_str(), "r"));
  }
  // Each helper must exit with status 0.
  for (FILE* p : procs) EXPECT_EQ(pclose(p), 0);
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent", PLAT_KEY_READ, &k), 0u);
  uint32_t count = 0;
  char name[32];
  // The length is reset before each call, since the call overwrites it. The count stops at the
  // first index that fails.
  for (uint32_t len = sizeof name; plat_reg_enum_value(k, count, name, &len, nullptr, nullptr,
                                                       nullptr) == 0; len = sizeof name)
    count++;
  EXPECT_EQ(count, 160u);
  plat_reg_close_key(k);
  struct stat st;
  ASSERT_EQ(stat(root.file("registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the registry holds secrets";
}

// Another process makes the registry after the trust check found nothing
// there and before the look at what is there: the file it made is checked
// again and used, not refused as a symbolic link that leads nowhere. The
// look is held until the other process has made the registry.
TEST(PlatRegistry, RegistryMadeByAnotherProcessMeanwhileIsUsed) {
  // Every newfstatat call is trapped. On the second look at the database path, the helper creates
  // the registry before the look goes on, so the file appears between the check and the look. The
  // later create and write must then succeed on that file.
  qx_test::TempRoot root;
  std::string db = root.file("registry.db");
  std::string other = qx_test::helper_path("plat_helper") + " regwrite 'SOFTWARE\\Vantrel\\agent' other_ 1";
  int rc = qx_test::run_in_subreaper(-1, 0, [&] {
    std::atomic<int> looks{0};
    std::atomic<bool> made{true};
    // The second look at the missing path: the check's, then this one's.
    bool trapped = qx_test::trap_calls({SYS_newfstatat}, [&](const qx_test::trapped_call& c) {
      // Only stat calls on the database path are counted, and the helper runs once, on the second
      // such call.
      if (qx_test::text_of(c.pid, c.args[1]) == db && ++looks == 2) made = system(other.c_str()) == 0;
      return 0;
    });
    // Exit code 1 means the trap could not be installed, and the test then skips instead of
    // failing.
    if (!trapped) return qx_test::child_fails(1, "no user notification: %s", strerror(errno));
    plat_hkey k = nullptr;
    uint32_t err = plat_reg_create_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent", PLAT_KEY_ALL_ACCESS, &k, nullptr);
    uint32_t v = 7;
    if (!err) err = plat_reg_set_value(k, "mine", PLAT_REG_DWORD, &v, 4);
    if (!made) return qx_test::child_fails(2, "the other process could not make the registry");
    if (looks < 2) return qx_test::child_fails(3, "the look after the check was not reached (%d looks)", looks.load());
    if (err) return qx_test::child_fails(4, "the registry made meanwhile was refused: error %u", err);
    return 0;
  }, qx_test::load_scaled_ms(60000));
  if (rc == 1) GTEST_SKIP() << qx_test::child_outcome(rc);
  ASSERT_EQ(rc, 0) << qx_test::child_outcome(rc);
  plat_hkey k = create("SOFTWARE\\Vantrel\\agent");
  // Both the helper's value and this process's DWORD, 4 bytes each, are in the same registry.
  EXPECT_EQ(query(k, "other_0").size(), 4u);
  EXPECT_EQ(query(k, "mine").size(), 4u);
  plat_reg_close_key(k);
}

// The system root comes from QX_SYSTEM_ROOT. Missing directories such as a/b/machine are made on
// first use, and a root 5000 characters long fails with FILENAME_EXCED_RANGE. The variable is set
// back at the end so later tests use the temporary root.
TEST(PlatRegistry, RootIsMadeOnFirstUseAndAPathThatDoesNotFitIsAnError) {
  qx_test::TempRoot root;
  std::string nested = root.file("a/b/machine");
  setenv("QX_SYSTEM_ROOT", nested.c_str(), 1);
  plat_reg_close_key(create("SOFTWARE"));
  EXPECT_TRUE(std::filesystem::exists(nested + "/registry.db"));
  setenv("QX_SYSTEM_ROOT", (root.path() + "/" + std::string(5000, 'r')).c_str(), 1);
  plat_hkey k = nullptr;
  EXPECT_EQ(plat_reg_create_key(PLAT_HKLM, "SOFTWARE", PLAT_KEY_ALL_ACCESS, &k, nullptr),
            PLAT_ERROR_FILENAME_EXCED_RANGE);
  setenv("QX_SYSTEM_ROOT", root.path().c_str(), 1);
}

TEST(PlatRegistry, ToolAddsQueriesExportsAndDeletes) {
  qx_test::TempRoot root;
  std::string reg = std::string(QX_BINARY_DIR) + "/platform/qx-reg";
  ASSERT_TRUE(std::filesystem::exists(reg)) << "build the qx-reg target";
  EXPECT_EQ(run(reg + " add 'HKLM\\SOFTWARE\\Vantrel\\agent' /v debug_log /d 5"), "0:");
  // "0x10" is read as hexadecimal, and the /reg:64 switch is accepted.
  EXPECT_EQ(run(reg + " add 'SOFTWARE\\Vantrel\\agent' /v n /t REG_DWORD /d 0x10 /reg:64"), "0:");
  EXPECT_EQ(run(reg + " add 'SOFTWARE\\Vantrel\\agent' /v h /t REG_BINARY /d 00ff"), "0:");
  // 4294967296 is 2^32, one more than a DWORD holds, so the tool exits with 1.
  EXPECT_EQ(run(reg + " add 'SOFTWARE\\Vantrel\\agent' /v n /t REG_DWORD /d 4294967296 2>/dev/null"),
            "1:");
  // The tool echoes the path in the case it was typed, not the stored spelling.
  EXPECT_EQ(run(reg + " query 'SOFTWARE\\vantrel\\AGENT' /v n"),
            "0:HKEY_LOCAL_MACHINE\\SOFTWARE\\vantrel\\AGENT\n    n    REG_DWORD    0x10\n");
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKLM, "SOFTWARE\\Vantrel\\agent", PLAT_KEY_READ, &k), 0u);
  EXPECT_EQ(query(k, "debug_log"), std::string("5\0", 2));
  plat_reg_close_key(k);

  std::string file = root.file("out.reg");
  // The path is unquoted here, so the shell turns the doubled backslash into one.
  EXPECT_EQ(run(reg + " export SOFTWARE\\\\Vantrel " + file), "0:");
  // The export writes a header, then one section per key with its values sorted by name. The
  // value-less Vantrel key still gets its own section.
  EXPECT_EQ(qx_test::read_file(file),
            "; qx-reg export\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\agent]\n"
            "\"debug_log\"=\"5\"\n\"h\"=hex:00,ff\n\"n\"=dword:00000010\n\n");
  EXPECT_EQ(run(reg + " delete 'SOFTWARE\\Vantrel\\agent' /v n /f"), "0:");
  EXPECT_EQ(run(reg + " query 'SOFTWARE\\Vantrel\\agent' /v n 2>/dev/null"), "1:");
  // Deleting SOFTWARE with /f removes the whole tree beneath it, so the following query fails with
  // exit code 1.
  EXPECT_EQ(run(reg + " delete SOFTWARE /f"), "0:");
  EXPECT_EQ(run(reg + " query SOFTWARE 2>/dev/null"), "1:");
}
