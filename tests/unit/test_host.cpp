// The host metadata cache: collection and its keys, the 300 s rule and
// forced refreshes, the change digest, the sources per host type, and the
// supervisor's upload decision, all through a clock and random seam.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <thread>
#include <vector>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/dict.h"
#include "libqel/host.h"
#include "libqel/lock.h"
#include "libqel/windows/wnq_sysinfo.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_sync.h"
#include "qel-proto/host_metadata.piqi.pb.h"
#include "tests/unit/support/test_root.h"

namespace {

// Clock and random seams installed in SetUp. Tests move g_now and set g_random to drive staleness
// and the upload schedule.
int64_t g_now;
int64_t fake_now() { return g_now; }
int g_random;
int fake_random() { return g_random; }

// A fake source: writes "probe" with the current text; fails when asked.
std::string g_probe = "a";
// g_fail makes fake_local fail. g_calls counts local collections, so a test can tell a cached
// record from a fresh collection.
bool g_fail;
int g_calls;
// Each fake_api call appends "host/type" in call order, so tests compare both which servers were
// asked and in what order.
std::vector<std::string> g_api_hosts;
// Set on every fake_local call: whether another thread could take the process lock while the
// collection ran.
bool g_lock_free_during_fetch;

// Tries the process lock from a separate thread with a zero wait, so the answer is about other
// threads, not the caller. The thread releases the lock if it got it, and the function returns
// whether the lock was taken.
bool probe_lock_free() {
  bool took = false;
  std::thread other([&] {
    if (plat_wait(wnq_system_process_lock(), 0) == PLAT_WAIT_OBJECT_0) {
      took = true;
      plat_mutex_release(wnq_system_process_lock());
    }
  });
  other.join();
  return took;
}

// Counts the call and records the lock state before failing or adding "probe", so even failed
// collections are counted. Changing g_probe changes the record's data and so its checksum.
bool fake_local(qel_dict::dict* d) {
  g_calls++;
  g_lock_free_during_fetch = probe_lock_free();
  if (g_fail) return false;
  qel_dict_add_string(d, "probe", g_probe.c_str());
  return true;
}

bool fake_api(const char* host, uint32_t type, qel_dict::dict* d) {
  g_api_hosts.push_back(std::string(host) + "/" + std::to_string(type));
  if (std::string(host) != "10.0.0.8" && type == QEL_HOST_TYPE_CLOUDSTACK) {
    qel_dict_add_string(d, "public_hostname", "half.example.com");  // then it fails
    return false;
  }
  qel_dict_add_string(d, "ec2_instance_id", "i-1");
  return true;
}

bool fake_ecs(qel_dict::dict* d) {
  qel_dict_add_string(d, "ec2_instance_type", "FARGATE");
  return true;
}

std::vector<std::string> g_candidates;
std::vector<std::string> g_cached;
// Returns the candidates converted to addresses in a qel_xcalloc array that has one extra zeroed
// entry, so an empty list still yields an allocation.
uint32_t fake_candidates(sockaddr_storage** out) {
  *out = (sockaddr_storage*)qel_xcalloc(g_candidates.size() + 1, sizeof **out);
  for (size_t i = 0; i < g_candidates.size(); i++) qel_host_ip_aton(g_candidates[i].c_str(), &(*out)[i]);
  return (uint32_t)g_candidates.size();
}
// Records each cache update as the server's text form, or as "forget" when called with null.
void fake_cache(const sockaddr_storage* server) {
  char text[64] = "forget";
  if (server) qel_host_ip_ntoa(server, text, sizeof text);
  g_cached.push_back(text);
}

// The fake transport records what it was given.
bool g_enabled = true;
bool g_send_ok = true;
std::vector<std::string> g_sent;
bool fake_enabled() { return g_enabled; }
// Records the payload and checks that the level passed equals the settings' compression level of
// 6. g_send_ok chooses between a status of 200 with request error 0 and a status of 503 with
// request error 5.
bool fake_send(const void* data, int32_t size, int32_t level, transport::status* status) {
  g_sent.push_back(std::string((const char*)data, (size_t)size));
  EXPECT_EQ(level, 6);
  status->set_response_code(g_send_ok ? 200 : 503);
  status->set_request_error(g_send_ok ? 0 : 5);
  return g_send_ok;
}

// The record's data keys in stored order, which tests treat as the order of collection.
std::vector<std::string> keys(const host_metadata::metadata& m) {
  std::vector<std::string> out;
  for (const auto& e : m.data().elem()) out.push_back(e.key());
  return out;
}

// SetUp writes the sysinfo file and builds agent master settings with a standalone host type. It
// clears every fake's state and installs the clock, random, fake sources and fake transport.
// TearDown puts back the real seams and sources with only the local fetcher.
class HostMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wnq_system_init());
    root = std::make_unique<qx_test::TempRoot>();
    std::filesystem::create_directories(root->file("sysinfo"));
    qx_test::write_file(root->file("sysinfo/system.conf"),
                        "hostname=WinBox\ntotal_mem=8590983168\nprocessors=4\n");
    s = qel_settings{};
    s.mode = QEL_MODE_AGENT;
    s.is_master = 1;
    s.host_type = QEL_HOST_TYPE_STANDALONE;
    s.compression_level = 6;
    qel_cfg = &s;
    g_now = 1000000;
    g_random = 0;
    g_probe = "a";
    g_fail = false;
    g_calls = 0;
    g_api_hosts.clear();
    g_candidates.clear();
    g_cached.clear();
    g_enabled = true;
    g_send_ok = true;
    g_sent.clear();
    qel_host_set_clock(fake_now);
    qel_host_set_random(fake_random);
    qel_host_sources src{fake_api, fake_candidates, fake_cache, fake_ecs, fake_local, nullptr};
    qel_host_set_sources(&src);
    qel_host_transport tr{fake_enabled, fake_send};
    qel_host_set_transport(&tr);
    // Clears host state last, after the seams are in place, so no cached record or upload schedule
    // from an earlier test carries over.
    qel_host_reset_state();
  }
  void TearDown() override {
    qel_host_set_clock(nullptr);
    qel_host_set_random(nullptr);
    qel_host_set_transport(nullptr);
    qel_host_sources defaults{nullptr, nullptr, nullptr, nullptr, qel_host_fetch_local_metadata,
                              nullptr};
    qel_host_set_sources(&defaults);
    qel_host_reset_state();
    qel_xfree(s.host_uuid);
    qel_xfree(s.role_instance_uuid);
    qel_cfg = nullptr;
  }

  // A copy of the cached record (collecting when due), or none.
  bool get(host_metadata::metadata* out) {
    // A non-null record comes back with the process lock held. It is copied under the lock and
    // then released. On null there is nothing to unlock.
    host_metadata::metadata* m = qel_host_get_metadata();
    if (!m) return false;
    out->CopyFrom(*m);
    qel_unlock_process();
    return true;
  }

  // Upload as a check-in does: get, upload, release.
  bool checkin_upload() {
    // The record is uploaded while the lock from qel_host_get_metadata is still held. The lock is
    // released whatever the upload returns.
    host_metadata::metadata* m = qel_host_get_metadata();
    EXPECT_NE(m, nullptr);
    bool ok = qel_host_upload_metadata(m);
    qel_unlock_process();
    return ok;
  }

  std::unique_ptr<qx_test::TempRoot> root;
  qel_settings s;
};

// Uses the real local fetcher over the sysinfo and net files. The keys must come in a fixed order,
// with os_details present only when an OS version query succeeds. The hostname is stored
// lowercased.
TEST_F(HostMetadata, LocalCollectionWritesItsKeysInOrder) {
  qx_test::write_file(root->file("sysinfo/system.conf"),
                      "hostname=WinBox\ntotal_mem=8590983168\nprocessors=4\n");
  std::filesystem::create_directories(root->file("net"));
  qx_test::write_file(root->file("net/adapters"),
                      "adapter eth0 up Ethernet\n  inet 10.1.2.3/24\nadapter lo up\n  inet 127.0.0.1/8\n");
  qel_host_sources src = *qel_host_get_sources();
  src.fetch_local = qel_host_fetch_local_metadata;
  qel_host_set_sources(&src);
  s.host_uuid = qel_xstrdup("h-1");
  s.role_instance_uuid = qel_xstrdup("r-1");
  host_metadata::metadata m;
  ASSERT_TRUE(get(&m));
  std::vector<std::string> want = {"version", "os_type", "os_details", "host_type", "is_role",
                                   "local_ipv4", "local_ipv4_net", "local_hostname",
                                   "total_mem_mb", "num_logical_processors"};
  // os_details sits at index 2 and is dropped when no OS version info is available.
  if (!wnq_system_get_os_version_info()) want.erase(want.begin() + 2);
  EXPECT_EQ(keys(m), want);
  qel_dict::dict d = m.data();
  qel_dict_normalize(&d, QEL_DICT_SORT, 0, 0);
  EXPECT_EQ(qel_dict_find("version", &d)->value().str(), "1");
  EXPECT_EQ(qel_dict_find("os_type", &d)->value().str(), "windows");
  EXPECT_EQ(qel_dict_find("host_type", &d)->value().str(), "standalone");
  EXPECT_TRUE(qel_dict_find("is_role", &d)->value().b());
  EXPECT_EQ(qel_dict_find("local_hostname", &d)->value().str(), "winbox");
  // 8590983168 bytes at 1048576 per MB is 8193 MB.
  EXPECT_EQ(qel_dict_find("total_mem_mb", &d)->value().i(), 8193);  // fraction dropped
  EXPECT_EQ(qel_dict_find("num_logical_processors", &d)->value().i(), 4);
  EXPECT_EQ(m.host_uuid(), "h-1");
  EXPECT_EQ(m.timestamp(), (uint64_t)g_now);
  // A failing memory query leaves its key out; no role identity: false.
  qx_test::write_file(root->file("sysinfo/system.conf"), "hostname=WinBox\nmem_fail=1\n");
  qel_xfree(s.role_instance_uuid);
  s.role_instance_uuid = nullptr;
  // A direct fetch refreshes the cached record without waiting for staleness, so the next get sees
  // the new sysinfo contents.
  ASSERT_TRUE(qel_host_fetch_metadata());
  ASSERT_TRUE(get(&m));
  d = m.data();
  qel_dict_normalize(&d, QEL_DICT_SORT, 0, 0);
  EXPECT_EQ(qel_dict_find("total_mem_mb", &d), nullptr);
  EXPECT_FALSE(qel_dict_find("is_role", &d)->value().b());
  // No "is_role" without a host identity, nor outside agent mode.
  qel_xfree(s.host_uuid);
  s.host_uuid = nullptr;
  ASSERT_TRUE(qel_host_fetch_metadata());
  ASSERT_TRUE(get(&m));
  d = m.data();
  qel_dict_normalize(&d, QEL_DICT_SORT, 0, 0);
  EXPECT_EQ(qel_dict_find("is_role", &d), nullptr);
  EXPECT_FALSE(m.has_host_uuid());
}

// A record stays fresh through +300 s, and +301 s collects again. A forced refresh collects even
// after 10 s, and the get 10 s after that reuses the record. Every collection stamps the record
// with the current g_now.
TEST_F(HostMetadata, StaleAfterMoreThan300SecondsOrWhenForced) {
  host_metadata::metadata m;
  ASSERT_TRUE(get(&m));
  EXPECT_EQ(g_calls, 1);
  struct Step {
    int64_t advance;
    bool force;
    int calls;
  } steps[] = {{0, false, 1}, {300, false, 1}, {1, false, 2}, {10, true, 3}, {10, false, 3}};
  int64_t stamp = g_now;
  for (const Step& st : steps) {
    g_now += st.advance;
    if (st.force) qel_host_force_metadata_refresh();
    int before = g_calls;
    ASSERT_TRUE(get(&m));
    EXPECT_EQ(g_calls, st.calls) << "at +" << st.advance;
    // stamp follows the time of the last collection, which the record's timestamp must match.
    if (g_calls > before) stamp = g_now;
    EXPECT_EQ(m.timestamp(), (uint64_t)stamp);
  }
}

TEST_F(HostMetadata, DigestChangesWithDataOrderAndIdentityNotTime) {
  host_metadata::metadata first, m;
  ASSERT_TRUE(get(&first));
  // The checksum is the SHA-1 of the record holding only data (and host_uuid).
  host_metadata::metadata bare;
  *bare.mutable_data() = first.data();
  std::string bytes;
  ASSERT_TRUE(bare.SerializePartialToString(&bytes));
  unsigned char sha[20];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), sha, &len, EVP_sha1(), nullptr), 1);
  EXPECT_EQ(first.data_checksum(), std::string((const char*)sha, 20));
  // Unchanged: a new time stamp, same checksum, the upload outcome kept.
  ASSERT_TRUE(checkin_upload());
  g_now += 301;
  ASSERT_TRUE(get(&m));
  EXPECT_EQ(m.data_checksum(), first.data_checksum());
  EXPECT_EQ(m.timestamp(), (uint64_t)g_now);
  EXPECT_TRUE(m.has_transport_status());
  // A changed value, then a new host identity: new digests, outcome dropped.
  std::vector<std::string> sums = {first.data_checksum()};
  g_probe = "b";
  qel_host_force_metadata_refresh();
  ASSERT_TRUE(get(&m));
  // Changed data drops the stored upload outcome.
  EXPECT_FALSE(m.has_transport_status());
  sums.push_back(m.data_checksum());
  // A new host_uuid alone, with the same data, must change the digest.
  s.host_uuid = qel_xstrdup("h-9");
  qel_host_force_metadata_refresh();
  ASSERT_TRUE(get(&m));
  EXPECT_EQ(m.host_uuid(), "h-9");
  sums.push_back(m.data_checksum());
  for (size_t i = 1; i < sums.size(); i++) EXPECT_NE(sums[i], sums[i - 1]);
  // The same keys written in another order give another digest.
  auto swapped = [](qel_dict::dict* d) {
    qel_dict_add_string(d, "probe2", "x");
    qel_dict_add_string(d, "probe", "b");
    return true;
  };
  qel_host_sources src = *qel_host_get_sources();
  src.fetch_local = +[](qel_dict::dict* d) {
    qel_dict_add_string(d, "probe", "b");
    qel_dict_add_string(d, "probe2", "x");
    return true;
  };
  qel_host_set_sources(&src);
  // ab is the digest for "probe" then "probe2". The swapped writer must give a different digest,
  // which shows key order is part of what is hashed.
  ASSERT_TRUE(qel_host_fetch_metadata());
  ASSERT_TRUE(get(&m));
  std::string ab = m.data_checksum();
  src.fetch_local = +swapped;
  qel_host_set_sources(&src);
  ASSERT_TRUE(qel_host_fetch_metadata());
  ASSERT_TRUE(get(&m));
  EXPECT_NE(m.data_checksum(), ab);
}

// While nothing has been collected, a failing collection yields no record, and each get retries,
// giving two calls. Once a record exists, a failing refresh keeps the old record and its
// timestamp. The stale flag stays set, so later gets try again.
TEST_F(HostMetadata, FailedCollectionKeepsWhatWasThere) {
  g_fail = true;
  host_metadata::metadata m;
  EXPECT_FALSE(get(&m));  // never collected: nothing
  EXPECT_FALSE(get(&m));
  EXPECT_EQ(g_calls, 2);
  g_fail = false;
  ASSERT_TRUE(get(&m));
  std::string sum = m.data_checksum();
  uint64_t stamp = m.timestamp();
  g_fail = true;
  g_now += 400;
  ASSERT_TRUE(get(&m));  // the old record, still stale
  EXPECT_EQ(m.data_checksum(), sum);
  EXPECT_EQ(m.timestamp(), stamp);
  EXPECT_TRUE(qel_host_metadata_is_stale());
  qel_host_force_metadata_refresh();
  EXPECT_FALSE(qel_host_fetch_metadata());
  EXPECT_TRUE(qel_host_metadata_is_stale());  // the flag stays set
}

// In local mode, get returns null without collecting and leaves the process lock free. Remote mode
// collects normally.
TEST_F(HostMetadata, LocalModeNeverCollects) {
  s.mode = QEL_MODE_LOCAL;
  EXPECT_EQ(qel_host_get_metadata(), nullptr);
  EXPECT_FALSE(qel_host_fetch_metadata());
  EXPECT_EQ(g_calls, 0);
  EXPECT_TRUE(probe_lock_free());
  s.mode = QEL_MODE_REMOTE;
  host_metadata::metadata m;
  EXPECT_TRUE(get(&m));
}

// The first collection runs while the caller's process lock is held. A refresh of a stale record
// runs with the lock free. After get unlocks, the lock is free again.
TEST_F(HostMetadata, StaleRecordIsCollectedWithoutTheLock) {
  host_metadata::metadata m;
  ASSERT_TRUE(get(&m));
  EXPECT_FALSE(g_lock_free_during_fetch);  // first collection: under the caller's lock
  g_now += 301;
  ASSERT_TRUE(get(&m));
  EXPECT_TRUE(g_lock_free_during_fetch);
  EXPECT_TRUE(probe_lock_free());
}

// The host type picks the sources: EC2 and Azure call the API fetcher with the host and type
// shown, ECS uses the ECS fetcher, and standalone or type 3 use the local fetcher.
TEST_F(HostMetadata, SourcesByHostType) {
  struct Case {
    uint32_t type;
    const char* key;
    std::vector<std::string> api;
  } cases[] = {
      {QEL_HOST_TYPE_AMAZON_EC2, "ec2_instance_id", {"169.254.169.254/2"}},
      {QEL_HOST_TYPE_MS_AZURE, "ec2_instance_id", {"169.254.169.254/6"}},
      {QEL_HOST_TYPE_AMAZON_ECS, "ec2_instance_type", {}},
      {QEL_HOST_TYPE_STANDALONE, "probe", {}},
      {3, "probe", {}},
  };
  for (const Case& c : cases) {
    s.host_type = c.type;
    g_api_hosts.clear();
    ASSERT_TRUE(qel_host_fetch_metadata()) << c.type;
    host_metadata::metadata m;
    ASSERT_TRUE(get(&m));
    EXPECT_EQ(keys(m)[4], c.key) << c.type;
    EXPECT_EQ(g_api_hosts, c.api) << c.type;
  }
  // A source not built yet gives nothing: the collection fails.
  qel_host_sources none = *qel_host_get_sources();
  none.fetch_api = nullptr;
  qel_host_set_sources(&none);
  s.host_type = QEL_HOST_TYPE_AMAZON_EC2;
  EXPECT_FALSE(qel_host_fetch_metadata());
}

TEST_F(HostMetadata, CloudStackTriesEachServerAndCachesTheOneThatAnswers) {
  s.host_type = QEL_HOST_TYPE_CLOUDSTACK;
  g_candidates = {"10.0.0.7", "10.0.0.8"};
  ASSERT_TRUE(qel_host_fetch_metadata());
  EXPECT_EQ(g_api_hosts, (std::vector<std::string>{"10.0.0.7/5", "10.0.0.8/5"}));
  EXPECT_EQ(g_cached, std::vector<std::string>{"10.0.0.8"});
  host_metadata::metadata before, after;
  ASSERT_TRUE(get(&before));
  // What the failing first server wrote is not in the record.
  std::vector<std::string> want = {"version", "os_type", "os_details", "host_type",
                                   "ec2_instance_id", "total_mem_mb", "num_logical_processors"};
  if (!wnq_system_get_os_version_info()) want.erase(want.begin() + 2);
  EXPECT_EQ(keys(before), want);
  // All fail: QEL00716, the cached server is forgotten, the record kept.
  g_candidates = {"10.0.0.7"};
  g_cached.clear();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qel_host_fetch_metadata());
  g_candidates.clear();
  EXPECT_FALSE(qel_host_fetch_metadata());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Could not extract Cloudstack metadata (1 DHCP servers)"), std::string::npos);
  EXPECT_NE(log.find("Could not extract Cloudstack metadata (0 DHCP servers)"), std::string::npos);
  EXPECT_EQ(g_cached, (std::vector<std::string>{"forget", "forget"}));
  ASSERT_TRUE(get(&after));
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
}

// The next upload is now + 3600 + the random value. For the first check-in that is 3600 + 7199 =
// 10799. Changed data uploads before it is due. Unchanged data waits the full 3600 s. A disabled
// transport skips the send but still succeeds. A failed send returns false, keeps the schedule and
// is retried at the next check-in: 3600 + 5 = 3605.
TEST_F(HostMetadata, UploadsWhenChangedOrDue) {
  struct Step {
    const char* what;
    int64_t advance;
    const char* probe;  // data of the collection
    bool enabled, send_ok;
    int random;
    bool result;
    size_t sends;      // total so far
    int64_t next_in;   // next upload time relative to now; -1: unchanged
  } steps[] = {
      {"first check-in uploads", 0, "a", true, true, 7199, true, 1, 10799},
      {"unchanged, not due", 301, "a", true, true, 0, true, 1, -1},
      {"changed uploads before due", 301, "b", true, true, 0, true, 2, 3600},
      {"unchanged, not yet due", 3599, "b", true, true, 0, true, 2, -1},
      {"due now", 1, "b", true, true, 0, true, 3, 3600},
      {"changed, not enabled", 301, "c", false, true, 0, true, 3, -1},
      {"changed, send fails", 301, "c", true, false, 0, false, 4, -1},
      {"tried again next time", 301, "c", true, true, 5, true, 5, 3605},
  };
  int64_t next = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    g_now += st.advance;
    g_probe = st.probe;
    g_enabled = st.enabled;
    g_send_ok = st.send_ok;
    g_random = st.random;
    EXPECT_EQ(checkin_upload(), st.result);
    EXPECT_EQ(g_sent.size(), st.sends);
    // A next_in of -1 means the schedule must not move.
    if (st.next_in >= 0) next = g_now + st.next_in;
    EXPECT_EQ(qel_host_next_upload_time(), next);
  }
  // What was sent is the whole record, with its checksum and time stamp.
  host_metadata::metadata sent, m;
  // The sent bytes parse as the full record with the cached checksum and timestamp but no
  // transport status. Only the cached copy gains that status, 200 here, after the send.
  ASSERT_TRUE(sent.ParseFromString(g_sent.back()));
  ASSERT_TRUE(get(&m));
  EXPECT_EQ(sent.data_checksum(), m.data_checksum());
  EXPECT_EQ(sent.timestamp(), m.timestamp());
  EXPECT_FALSE(sent.has_transport_status());
  EXPECT_EQ(m.transport_status().response_code(), 200);
}

// A non-master upload and an upload of a null record both return true without sending. With no
// transport installed, a check-in still succeeds and the schedule stays at 0.
TEST_F(HostMetadata, OnlyTheSupervisorUploads) {
  host_metadata::metadata* m = qel_host_get_metadata();
  ASSERT_NE(m, nullptr);
  s.is_master = 0;
  EXPECT_TRUE(qel_host_upload_metadata(m));
  s.is_master = 1;
  // m still holds the process lock from the get above, and the unlock below pairs with that get.
  EXPECT_TRUE(qel_host_upload_metadata(nullptr));
  qel_unlock_process();
  EXPECT_TRUE(g_sent.empty());
  // No transport installed: nothing is enabled, nothing changes.
  qel_host_set_transport(nullptr);
  EXPECT_TRUE(checkin_upload());
  EXPECT_EQ(qel_host_next_upload_time(), 0);
}

// Printing writes the cached record as text to stdout, including its checksum and the data keys
// such as "probe".
TEST_F(HostMetadata, PrintShowsTheCachedRecord) {
  ASSERT_TRUE(qel_host_fetch_metadata());
  testing::internal::CaptureStdout();
  qel_host_print_metadata();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("data_checksum: \""), std::string::npos);
  EXPECT_NE(out.find("key: \"probe\""), std::string::npos);
}

}  // namespace
