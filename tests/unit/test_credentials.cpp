// The host certificate and key as one pair: the start-up check finishes a
// switch that a kill interrupted, drops what was left half-done, and never
// keeps a certificate with a key that is not its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "libqel/credentials.h"
#include "tests/unit/support/key_pair.h"
#include "tests/unit/test_config_fixture.h"

namespace {

namespace fs = std::filesystem;

class CredentialsTest : public SettingsTest {
 public:
  qx_test::pem_pair old_pair, new_pair;

  void SetUp() override {
    SettingsTest::SetUp();
    old_pair = qx_test::make_pem_pair("old");
    new_pair = qx_test::make_pem_pair("new");
  }
  void put(const char* name, const std::string& text) { qx_test::write_file(root->file(std::string("shared/") + name), text); }
  std::string got(const char* name) {
    std::string path = root->file(std::string("shared/") + name);
    return fs::exists(path) ? qx_test::read_file(path) : "<none>";
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root->file("shared"))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CredentialsTest, StartUpCheckLeavesOneWholePairOrNone) {
  const std::string half_cert = old_pair.cert.substr(0, old_pair.cert.size() / 2);
  struct Case {
    const char* what;
    std::function<void(CredentialsTest*)> files;
    const char* want;  // "old", "new" or "none"
    const char* log;
  };
  const Case cases[] = {
      {"a whole pair stays", [](CredentialsTest* t) { t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->old_pair.key); },
       "old", nullptr},
      {"damaged key", [](CredentialsTest* t) { t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", "garbage"); },
       "none", "QEL00131E [qel_credentials_check] Host certificate"},
      {"damaged certificate", [&](CredentialsTest* t) { t->put("host_crt.pem", half_cert), t->put("host_key.pem", t->old_pair.key); },
       "none", "(no readable certificate); removing them so that the host provisions again"},
      {"key of another certificate", [](CredentialsTest* t) { t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->new_pair.key); },
       "none", "(the key is not the certificate's key)"},
      {"killed after the key was moved",
       [](CredentialsTest* t) {
         t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->new_pair.key);
         t->put("tmp_crt.pem", t->new_pair.cert);
       },
       "new", "QEL00132I [qel_credentials_check] Completing the interrupted switch"},
      {"killed with the new pair written, nothing moved",
       [](CredentialsTest* t) {
         t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->old_pair.key);
         t->put("tmp_crt.pem", t->new_pair.cert), t->put("tmp_key.pem", t->new_pair.key);
       },
       "new", "Completing the interrupted switch"},
      {"killed before the new key was written",
       [](CredentialsTest* t) {
         t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->old_pair.key);
         t->put("tmp_crt.pem", t->new_pair.cert);
       },
       "old", "QEL00133I [qel_credentials_check] Removing the incomplete new host credentials"},
      {"tmp pair that does not belong together",
       [](CredentialsTest* t) {
         t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->old_pair.key);
         t->put("tmp_crt.pem", t->new_pair.cert), t->put("tmp_key.pem", t->old_pair.key);
       },
       "old", "Removing the incomplete new host credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.files(this);
    qel_credentials_check();
    const qx_test::pem_pair* want = std::string(c.want) == "old" ? &old_pair : std::string(c.want) == "new" ? &new_pair : nullptr;
    EXPECT_EQ(got("host_crt.pem"), want ? want->cert : "<none>");
    EXPECT_EQ(got("host_key.pem"), want ? want->key : "<none>");
    EXPECT_EQ(got("tmp_crt.pem"), "<none>");
    EXPECT_EQ(got("tmp_key.pem"), "<none>");
    if (c.log) {
      EXPECT_EQ(log_count(c.log), 1u) << log();
    }
    EXPECT_EQ(log_count("BEGIN PRIVATE KEY"), 0u);
  }
}

// What a killed whole-file write leaves ("<name>.XXXXXX") goes at start-up;
// other files, including names that only look alike, stay.
TEST_F(CredentialsTest, LeftoversOfKilledWritesAreRemoved) {
  put("host_crt.pem", old_pair.cert);
  put("host_key.pem", old_pair.key);
  for (const char* name : {"host_key.pem.Ab3xYz", "host_crt.pem.000000", "tmp_key.pem.qwerty", "tmp_crt.pem.ZZZZZZ",
                           "host_key.pem.keep", "host_key.pem.toolong", "host_key.pem.ab-cde", "other.pem.Ab3xYz"})
    put(name, "x");
  qel_credentials_check();
  EXPECT_EQ(names(), (std::vector<std::string>{"host_crt.pem", "host_key.pem", "host_key.pem.ab-cde",
                                               "host_key.pem.keep", "host_key.pem.toolong", "other.pem.Ab3xYz"}));
  EXPECT_EQ(log_count("QEL00137I [qel_path_remove_write_leftovers] Removing "), 4u) << log();
}

TEST_F(CredentialsTest, MatchTellsWhatIsWrong) {
  put("a_crt.pem", old_pair.cert);
  put("a_key.pem", old_pair.key);
  put("b_key.pem", new_pair.key);
  std::string dir = root->file("shared/");
  char why[64];
  EXPECT_TRUE(qel_credentials_match((dir + "a_crt.pem").c_str(), (dir + "a_key.pem").c_str(), why, sizeof why));
  EXPECT_FALSE(qel_credentials_match((dir + "a_crt.pem").c_str(), (dir + "b_key.pem").c_str(), why, sizeof why));
  EXPECT_STREQ(why, "the key is not the certificate's key");
  EXPECT_FALSE(qel_credentials_match((dir + "a_crt.pem").c_str(), (dir + "missing.pem").c_str(), why, sizeof why));
  EXPECT_STREQ(why, "a file cannot be read");
}

}  // namespace
