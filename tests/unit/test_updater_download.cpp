// Downloads of one file against scripted servers on loopback: the body
// streamed into ".tmp" and renamed into place, digest tests, the size and
// time limits, interrupted and refused transfers (the old file always
// kept), verified HTTPS; and the SHA-1 test of files in place and the
// decoding of digest texts.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libqel/config.h"
#include "libqel/socket.h"
#include "platform/plat_crash.h"
#include "tests/unit/support/http_test.h"
#include "updater/download.h"

namespace {

namespace fs = std::filesystem;
using qx_http_test::start_server;

std::string sha1_of(const std::string& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return std::string((const char*) out, len);
}

const uint8_t* bytes(const std::string& s) { return (const uint8_t*) s.data(); }

// The data as one gzip member.
std::string gzip_of(const std::string& data) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = (Bytef*) data.data();
  z.avail_in = (uInt) data.size();
  z.next_out = (Bytef*) out.data();
  z.avail_out = (uInt) out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string hex_of(const std::string& data) {
  std::string hex;
  char pair[3];
  for (unsigned char c : data) {
    snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

time_t g_clock_base;
int g_clock_calls;
// Moves 1000 s on with every reading.
time_t leaping_clock() { return g_clock_base + 1000 * (g_clock_calls++); }

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_test::require_test_netns();
    ASSERT_TRUE(qel_socket_init());
    memset(&cfg, 0, sizeof cfg);
    cfg.mode = QEL_MODE_AGENT;
    cfg.controller_host = (char*) "127.0.0.1";
    cfg.proxy = (char*) "";
    qel_cfg = &cfg;
    dest = root.file("base/qx-x.exe.updated");
  }
  void TearDown() override {
    plat_crash_hook = nullptr;
    qel_cfg = nullptr;
    qel_http_download_set_clock(nullptr);
  }
  // A plain HTTP server that plays the script.
  int serve(const std::string& script) {
    server = start_server(root.path(), "files" + std::to_string(++servers), script);
    EXPECT_TRUE(server->ready());
    return server->port();
  }
  bool get(int port, const char* path, const uint8_t* digest = nullptr,
           const qel_download_opts* opts = nullptr) {
    return qel_http_download_ex("127.0.0.1", dest.c_str(), path, (uint16_t) port, false, false,
                                digest, opts);
  }
  // The old file, and the temporary file of an earlier download that was
  // killed: every failure leaves the first and removes the second.
  void keep_old() {
    fs::create_directories(fs::path(dest).parent_path());
    qx_test::write_file(dest, "old");
    qx_test::write_file(dest + ".tmp", "left by a killed download");
  }
  void expect_old_kept() {
    EXPECT_EQ(qx_test::read_file(dest), "old");
    EXPECT_FALSE(fs::exists(dest + ".tmp"));
  }
  qx_test::TempRoot root;
  qel_settings cfg;
  std::string dest;
  std::unique_ptr<qx_test::Peer> server;
  int servers = 0;
};

TEST_F(Download, BodyReplacesTheFileOnlyWhenItMatchesItsDigest) {
  std::string body = "new executable bytes";
  int port = serve(R"({"default": {"body": "new executable bytes"}})");
  keep_old();
  std::string wrong = sha1_of("something else");
  EXPECT_FALSE(get(port, "/f", bytes(wrong)));
  expect_old_kept();

  std::string right = sha1_of(body);
  EXPECT_TRUE(get(port, "f", bytes(right)));  // a "/" goes in front of the path
  EXPECT_EQ(qx_test::read_file(dest), body);
  EXPECT_FALSE(fs::exists(dest + ".tmp"));
  EXPECT_TRUE(get(port, "/f"));  // no digest: any body
  EXPECT_EQ(qx_test::read_file(dest), body);
}

TEST_F(Download, FailedTransfersKeepTheOldFileAndLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    const char* answer;
    const char* log_id;
  } cases[] = {
      {"404", R"({"status": 404, "body": "no"})", "QEL00803"},
      {"500", R"({"status": 500, "body": "no"})", "QEL00803"},
      {"cut off mid-way", R"({"body": "abc", "content_length": 100000, "close": true})", "QEL00803"},
      {"announced beyond 2 GiB", R"({"body": "abc", "content_length": 2147483648})", "QEL00815"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int port = serve(std::string(R"({"default": )") + c.answer + "}");
    keep_old();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(get(port, "/f"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log_id), std::string::npos) << log;
    expect_old_kept();
  }
}

TEST_F(Download, StalledTransferEndsAtTheTimeLimit) {
  g_clock_base = time(nullptr);
  g_clock_calls = 0;
  qel_http_download_set_clock(leaping_clock);
  // Three bytes of a thousand, then the server waits on the open connection.
  int port = serve(R"({"default": {"body": "abc", "content_length": 1000}})");
  keep_old();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(get(port, "/slow"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("QEL00814"), std::string::npos) << log;
  EXPECT_NE(log.find("Transfer of /slow took longer than 2700000 ms"), std::string::npos) << log;
  expect_old_kept();
}

TEST_F(Download, LargeBodyIsStreamedWhole) {
  // 66 MiB in one answer: more than the session ever buffers, so it passes
  // only when streamed block by block.
  std::string unit(1024, 'z');
  int port = serve(R"({"default": {"body": ")" + unit + R"(", "repeat": 67584}})");
  std::string all;
  for (int i = 0; i < 67584; i++) all += unit;
  std::string digest = sha1_of(all);
  EXPECT_TRUE(get(port, "/big", bytes(digest)));
  EXPECT_EQ(fs::file_size(dest), all.size());
}

std::string g_tmp_path;
std::vector<uintmax_t> g_tmp_sizes;
// Notes the temporary file's size each time a block has been taken.
void note_tmp_size(const char* point, const char*) {
  if (strcmp(point, "download.block_written") == 0) g_tmp_sizes.push_back(fs::file_size(g_tmp_path));
}

TEST_F(Download, EachBlockIsInTheFileOnceTaken) {
  // 100 KiB: whole blocks and a short last one. Nothing waits in a stream
  // buffer for a later write, so the file grows by every block as it comes.
  std::string unit(1024, 'w');
  int port = serve(R"({"default": {"body": ")" + unit + R"(", "repeat": 100}})");
  g_tmp_path = dest + ".tmp";
  g_tmp_sizes.clear();
  plat_crash_hook = note_tmp_size;
  bool ok = get(port, "/blocks");
  plat_crash_hook = nullptr;
  EXPECT_TRUE(ok);
  ASSERT_FALSE(g_tmp_sizes.empty());
  EXPECT_EQ(g_tmp_sizes.back(), 100u * 1024);
  for (size_t i = 1; i < g_tmp_sizes.size(); i++) EXPECT_GT(g_tmp_sizes[i], g_tmp_sizes[i - 1]);
}

TEST_F(Download, EncodedBodyIsStoredAndHashedDecoded) {
  // Far more decoded bytes than the announced (encoded) length: the body
  // must still arrive whole.
  std::string body;
  for (int i = 0; i < 20000; i++) body += "line " + std::to_string(i) + "\n";
  std::string encoded = gzip_of(body);
  ASSERT_LT(encoded.size(), body.size() / 4);
  int port = serve(R"({"default": {"body_hex": ")" + hex_of(encoded) +
                   R"(", "headers": [["Content-Encoding", "gzip"]]}})");
  keep_old();
  EXPECT_FALSE(get(port, "/gz", bytes(sha1_of(encoded))));  // not the encoded bytes
  expect_old_kept();
  EXPECT_TRUE(get(port, "/gz", bytes(sha1_of(body))));
  EXPECT_EQ(qx_test::read_file(dest), body);
  EXPECT_TRUE(get(port, "/gz"));
  EXPECT_EQ(qx_test::read_file(dest), body);
}

TEST_F(Download, EmptyBodyAndMissingDirectory) {
  int port = serve(R"({"default": {"body": ""}})");
  dest = root.file("new/deeper/file.bin");
  EXPECT_TRUE(get(port, "/empty"));
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  qx_test::write_file(dest, "old");
  qel_download_opts refuse = {true, nullptr};
  EXPECT_FALSE(get(port, "/empty", nullptr, &refuse));
  expect_old_kept();
}

TEST_F(Download, DestinationThatDoesNotFitIsRefusedBeforeAnyRequest) {
  int port = serve(R"({"default": {"body": "x"}})");
  dest = root.file(std::string(299 - root.path().size(), 'd'));
  EXPECT_FALSE(get(port, "/f"));
  // 259 characters fit, but the temporary name would not: cut, it would be
  // the destination itself.
  dest = root.file(std::string(258 - root.path().size(), 'd'));
  ASSERT_EQ(dest.size(), 259u);
  qx_test::write_file(dest, "old");
  EXPECT_FALSE(get(port, "/f"));
  EXPECT_EQ(qx_test::read_file(dest), "old");
  EXPECT_TRUE(qx_http_test::server_log(root.path(), "files1").empty());
}

TEST_F(Download, WithHostTheCallersHttpsSwitchesApply) {
  std::string certs = root.file("certs");
  ASSERT_TRUE(qx_http_test::make_certs(certs));
  std::string ca = certs + "/ca.pem";
  cfg.ca_cert_path = ca.data();
  server = start_server(root.path(), "tls", R"({"default": {"body": "secure"}})",
                        {"--cert", certs + "/server.pem", "--key", certs + "/server.key"});
  ASSERT_TRUE(server->ready());
  int tls_port = server->port();
  auto tls = [&](int port, bool verify) {
    return qel_http_download_ex("127.0.0.1", dest.c_str(), "/f", (uint16_t) port, true, verify, nullptr,
                                nullptr);
  };
  EXPECT_TRUE(tls(tls_port, true));
  EXPECT_EQ(qx_test::read_file(dest), "secure");

  // HTTPS asked of a plain HTTP server fails.
  auto plain = start_server(root.path(), "plain", R"({"default": {"body": "insecure"}})");
  ASSERT_TRUE(plain->ready());
  EXPECT_FALSE(tls(plain->port(), true));
  EXPECT_EQ(qx_test::read_file(dest), "secure");

  // A server whose certificate does not chain to the CA: refused when
  // verifying, taken when the caller turned verification off.
  std::string other = certs + "/other-ca.pem";
  cfg.ca_cert_path = other.data();
  EXPECT_FALSE(tls(tls_port, true));
  EXPECT_EQ(qx_test::read_file(dest), "secure");
  fs::remove(dest);
  EXPECT_TRUE(tls(tls_port, false));
  EXPECT_EQ(qx_test::read_file(dest), "secure");
}

TEST_F(Download, WithoutHostTheControllerSettingsApply) {
  int port = serve(R"({"default": {"body": "from the controller"}})");
  cfg.controller_port = (uint16_t) port;
  // port, https and verify of the caller are not used without a host.
  EXPECT_TRUE(qel_http_download(nullptr, dest.c_str(), "/updates/x", 1, true, true, nullptr));
  EXPECT_EQ(qx_test::read_file(dest), "from the controller");
  auto log = qx_http_test::server_log(root.path(), "files1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"path\": \"/updates/x\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("Host: controller.qx.invalid"), std::string::npos) << log[0];
}

class FileCheck : public ::testing::Test {
 protected:
  qx_test::TempRoot root;
};

TEST_F(FileCheck, DigestOfFilesInPlace) {
  std::string path = root.file("f.bin");
  EXPECT_EQ(qel_path_check_file_a(path.c_str(), bytes(sha1_of(""))), 2);
  qx_test::write_file(path, "");
  EXPECT_EQ(qel_path_check_file_a(path.c_str(), bytes(sha1_of(""))), 0);
  std::string content(10000, 'q');  // more than two blocks of the reader
  qx_test::write_file(path, content);
  EXPECT_EQ(qel_path_check_file_a(path.c_str(), bytes(sha1_of(content))), 0);
  EXPECT_EQ(qel_path_check_file_a(path.c_str(), bytes(sha1_of(content + "!"))), 22);
  std::string exact(8192, 'e');  // a whole number of blocks
  qx_test::write_file(path, exact);
  EXPECT_EQ(qel_path_check_file_a(path.c_str(), bytes(sha1_of(exact))), 0);
}

TEST(HexDecode, Lengths) {
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {std::string(40, 'a'), 20}, {std::string(38, 'F'), 19}, {std::string(39, '1'), -1},
      {std::string(42, '1'), -1}, {"", 0},                     {"0g", -1},
      {"g0", -1},                 {"0", -1},
  };
  for (const Case& c : cases) {
    uint8_t out[20];
    EXPECT_EQ(qel_hex_decode(-1, c.text.c_str(), out), c.result) << c.text;
  }
  uint8_t out[20];
  ASSERT_EQ(qel_hex_decode(-1, "00ff7Fa0", out), 4);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(out[2], 0x7f);
  EXPECT_EQ(out[3], 0xa0);
  ASSERT_EQ(qel_hex_decode(2, "abcd", out), 1);  // the length given counts
  EXPECT_EQ(out[0], 0xab);
}

}  // namespace
