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
#include "tests/unit/support/openssl_alloc.h"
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
       "none", "holds no certificate (PEM)); removing them so that the host provisions again"},
      {"key of another certificate", [](CredentialsTest* t) { t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->new_pair.key); },
       "none", "host_key.pem is not the key of the certificate "},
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

// The check before a pair is presented names the file that is wrong and
// how; a date that cannot be read is a fault of the certificate, as a date
// passed is.
TEST_F(CredentialsTest, PairCheckNamesWhatIsWrong) {
  const std::string crt = root->file("shared/c.pem"), key = root->file("shared/k.pem");
  struct Case {
    const char* what;
    std::string cert, key;
    qel_pair_state want;
    std::string why;
  } cases[] = {
      {"whole pair", old_pair.cert, old_pair.key, QEL_PAIR_USABLE, ""},
      {"key of another certificate", old_pair.cert, new_pair.key, QEL_PAIR_FAULTY,
       "the key " + key + " is not the key of the certificate " + crt},
      {"notAfter unreadable", qx_test::cert_with_unreadable_date(old_pair, true), old_pair.key, QEL_PAIR_FAULTY,
       "the certificate " + crt + " holds a notAfter date that cannot be read"},
      {"notBefore unreadable", qx_test::cert_with_unreadable_date(old_pair, false), old_pair.key, QEL_PAIR_FAULTY,
       "the certificate " + crt + " holds a notBefore date that cannot be read"},
      {"no key file", old_pair.cert, "", QEL_PAIR_NO_FILE, key + " does not exist"},
      {"empty key file", old_pair.cert, "<empty>", QEL_PAIR_FAULTY, key + " holds no private key (PEM)"},
      {"key cut short", old_pair.cert, old_pair.key.substr(0, old_pair.key.size() / 2), QEL_PAIR_FAULTY,
       key + " holds no private key (PEM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx_test::write_file(crt, c.cert);
    fs::remove(key);
    if (!c.key.empty()) qx_test::write_file(key, c.key == "<empty>" ? "" : c.key);
    char why[1024] = "";
    EXPECT_EQ(qel_credentials_usable(crt.c_str(), key.c_str(), why, sizeof why), c.want) << why;
    EXPECT_EQ(std::string(why), c.why);
  }
}

// A check during which OpenSSL lacked memory says nothing of the pair: at
// whichever allocation OpenSSL runs out, the answer is "not known now" (or
// the pair, where OpenSSL got over it), never a fault that would stop
// provisioning for good. Every allocation of the first ones fails in turn,
// then one in a stride, to keep the sweep short.
long next_failure(long from, long first = 200, long stride = 17) { return from < first ? from + 1 : from + stride; }

TEST_F(CredentialsTest, LackOfMemoryIsNoFaultOfThePair) {
  ASSERT_TRUE(qx_test::openssl_alloc_hooked());
  const std::string crt = root->file("shared/c.pem"), key = root->file("shared/k.pem");
  qx_test::write_file(crt, old_pair.cert);
  qx_test::write_file(key, old_pair.key);
  for (long from = 0;; from = next_failure(from)) {
    char why[1024] = "";
    qx_test::OpensslAllocFailure lack(from);
    qel_pair_state state = qel_credentials_usable(crt.c_str(), key.c_str(), why, sizeof why);
    if (!lack.failed()) {
      EXPECT_EQ(state, QEL_PAIR_USABLE) << why;
      break;
    }
    ASSERT_TRUE(state == QEL_PAIR_UNREAD || state == QEL_PAIR_USABLE)
        << "OpenSSL's allocations failing from the " << from << "th: " << state << " " << why;
  }
}

// The start-up check removes nothing on a look that lacked memory: at
// whichever allocation OpenSSL runs out, the host keeps its pair (or the
// interrupted switch is finished), and the next start settles it.
TEST_F(CredentialsTest, StartUpCheckLackingMemoryRemovesNothing) {
  ASSERT_TRUE(qx_test::openssl_alloc_hooked());
  struct Case {
    const char* what;
    std::function<void(CredentialsTest*)> files;
    const char* want;  // the pair once settled
  } cases[] = {
      {"a whole pair", [](CredentialsTest* t) { t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->old_pair.key); },
       "old"},
      {"killed after the key was moved",
       [](CredentialsTest* t) {
         t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->new_pair.key);
         t->put("tmp_crt.pem", t->new_pair.cert);
       },
       "new"},
      {"killed with the new pair written",
       [](CredentialsTest* t) {
         t->put("host_crt.pem", t->old_pair.cert), t->put("host_key.pem", t->old_pair.key);
         t->put("tmp_crt.pem", t->new_pair.cert), t->put("tmp_key.pem", t->new_pair.key);
       },
       "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qx_test::pem_pair& want = std::string(c.want) == "old" ? old_pair : new_pair;
    for (long from = 0;; from = next_failure(from, 50, 401)) {
      for (const std::string& name : names()) fs::remove(root->file("shared/" + name));
      c.files(this);
      std::vector<std::string> before = names();
      long failed;
      {
        qx_test::OpensslAllocFailure lack(from);
        qel_credentials_check();
        failed = lack.failed();
      }
      bool settled = got("host_crt.pem") == want.cert && got("host_key.pem") == want.key &&
                     got("tmp_crt.pem") == "<none>" && got("tmp_key.pem") == "<none>";
      ASSERT_TRUE(settled || names() == before) << "OpenSSL's allocations failing from the " << from << "th";
      qel_credentials_check();  // with memory back
      ASSERT_EQ(got("host_crt.pem"), want.cert) << from;
      ASSERT_EQ(got("host_key.pem"), want.key) << from;
      if (!failed) break;
    }
  }
}

}  // namespace
