// JSON utilities: kinds and value slots, member and element access, dump
// and string-encoding output, and the logged failures.
#include "libqel/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "libqel/alloc.h"
#include "libqel/log.h"
#include "tests/unit/support/test_root.h"

namespace {

// Collects what the calls in between write to standard error.
class StderrCapture {
 public:
  // The flush comes before the redirect so output already buffered by stdio goes to the real
  // standard error, not into the capture. The old descriptor 2 is kept in saved_ for finish, and
  // fd is closed once descriptor 2 refers to the file.
  StderrCapture() {
    fflush(stderr);
    path_ = root_.file("stderr.txt");
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  // Restores standard error even when an ASSERT leaves the test early. The body runs before root_
  // is destroyed, so the file still exists when finish reads it.
  ~StderrCapture() { finish(); }
  // Can be called more than once: saved_ at -1 skips the restore, so later calls only read the
  // file again. The flush pushes pending stdio text into the file before descriptor 2 is switched
  // back.
  std::string finish() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return qx_test::read_file(path_);
  }

 private:
  qx_test::TempRoot root_;
  std::string path_;
  int saved_ = -1;
};

// Uses the buffer's length rather than a terminator, so inner and trailing NUL bytes stay part of
// the compared text.
std::string text_of(const qel_buffer& buf) { return std::string((const char*)buf.data, buf.length); }

// Each test starts with qel_json_init. load releases the previous document first, so at most one
// doc_ is alive and TearDown frees whatever is left. doc_ is null after a failed load.
class Json : public ::testing::Test {
 protected:
  void SetUp() override { qel_json_init(); }
  void TearDown() override {
    qel_json_release(&doc_);
    qel_buffer_free(&buf_);
  }
  json_t* load(const char* text) {
    qel_json_release(&doc_);
    doc_ = qel_json_load(text, true);
    return doc_;
  }
  json_t* doc_ = nullptr;
  qel_buffer buf_ = {};
  // One slot is reused for every access, which is what SlotIsClearedBeforeEachAccess relies on.
  qel_json_value slot_;
};

TEST_F(Json, InitHandsJanssonTheLibraryAllocator) {
  json_malloc_t m = nullptr;
  json_free_t f = nullptr;
  json_get_alloc_funcs(&m, &f);
  EXPECT_EQ(m, &qel_xmalloc);
  EXPECT_EQ(f, &qel_xfree);
}

TEST_F(Json, KindsOfTopLevelValues) {
  ASSERT_TRUE(load("null"));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_NULL);
  ASSERT_TRUE(load("true"));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_BOOLEAN);
  EXPECT_TRUE(slot_.boolean);
  ASSERT_TRUE(load("false"));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_BOOLEAN);
  EXPECT_FALSE(slot_.boolean);
  ASSERT_TRUE(load("42"));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_INTEGER);
  EXPECT_EQ(slot_.integer, 42);
  // The most negative 64-bit value still comes back as an integer, not a real.
  ASSERT_TRUE(load("-9223372036854775808"));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_INTEGER);
  EXPECT_EQ(slot_.integer, INT64_MIN);
  // The exponent makes it a real: -2.5 × 10³ is -2500.0, exactly representable, so an exact
  // comparison holds.
  ASSERT_TRUE(load("-2.5e3"));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_REAL);
  EXPECT_EQ(slot_.real, -2500.0);
  ASSERT_TRUE(load("[1]"));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_ARRAY);
  // For arrays and objects the slot points at the node itself, here the document's root.
  EXPECT_EQ(slot_.container, doc_);
  ASSERT_TRUE(load(" {} "));
  EXPECT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_OBJECT);
  // A missing value gives NONE, which is distinct from the JSON null kind.
  EXPECT_EQ(qel_json_get_value(&slot_, nullptr), QEL_JSON_NONE);
}

TEST_F(Json, StringsKeepTheirLengthAndInnerNul) {
  // The escapes decode to 'a', a NUL, 'b' and é as the two UTF-8 bytes C3 A9, for 5 bytes in all.
  ASSERT_TRUE(load("\"a\\u0000b\\u00e9\""));
  ASSERT_EQ(qel_json_get_value(&slot_, doc_), QEL_JSON_STRING);
  ASSERT_EQ(slot_.string.length, 5u);
  EXPECT_EQ(std::string(slot_.string.text, slot_.string.length), std::string("a\0b\xc3\xa9", 5));
  // Size counts only the members or elements of a container, so a string gives 0.
  EXPECT_EQ(qel_json_size(doc_), 0u);
}

// A walk gives each member once, in the document's order, and then none
// (with no name) for as long as it is asked; anything but an object gives
// none at once.
TEST_F(Json, MemberWalkFollowsTheDocument) {
  ASSERT_TRUE(load("{\"z\":null,\"b\":[10,\"x\"],\"a\":{\"d\":true}}"));
  qel_json_members walk = qel_json_members_of(doc_);
  const char* names[] = {"z", "b", "a"};
  const qel_json_kind kinds[] = {QEL_JSON_NULL, QEL_JSON_ARRAY, QEL_JSON_OBJECT};
  const char* key = nullptr;
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(qel_json_next_member(&walk, &slot_, &key), kinds[i]) << i;
    EXPECT_STREQ(key, names[i]);
  }
  // After the end, every further call keeps giving NONE and resets the key to null, even when it
  // held text.
  for (int i = 0; i < 2; i++) {
    key = "stale";
    EXPECT_EQ(qel_json_next_member(&walk, &slot_, &key), QEL_JSON_NONE);
    EXPECT_EQ(key, nullptr);
  }
  ASSERT_EQ(qel_json_get_member(&slot_, doc_, "b"), QEL_JSON_ARRAY);
  // An array and a null pointer both end the walk on the first call.
  for (const json_t* other : {(const json_t*)slot_.container, (const json_t*)nullptr}) {
    walk = qel_json_members_of(other);
    EXPECT_EQ(qel_json_next_member(&walk, &slot_, nullptr), QEL_JSON_NONE);
  }
}

TEST_F(Json, MembersAndElements) {
  ASSERT_TRUE(load("{\"z\":null,\"b\":[10,\"x\"],\"a\":{\"d\":true}}"));
  EXPECT_EQ(qel_json_size(doc_), 3u);
  EXPECT_EQ(qel_json_get_member(&slot_, doc_, "z"), QEL_JSON_NULL);
  EXPECT_EQ(qel_json_get_member(&slot_, doc_, "missing"), QEL_JSON_NONE);
  EXPECT_EQ(qel_json_get_member(&slot_, doc_, nullptr), QEL_JSON_NONE);
  ASSERT_EQ(qel_json_get_member(&slot_, doc_, "b"), QEL_JSON_ARRAY);
  json_t* array = slot_.container;
  EXPECT_EQ(qel_json_size(array), 2u);
  EXPECT_EQ(qel_json_get_member(&slot_, array, "b"), QEL_JSON_NONE);  // not an object

  const char* key = "stale";
  // For an array element there is no name, so a key that held text is set to null.
  ASSERT_EQ(qel_json_get_element(&slot_, array, 0, &key), QEL_JSON_INTEGER);
  EXPECT_EQ(slot_.integer, 10);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(qel_json_get_element(&slot_, array, 1, nullptr), QEL_JSON_STRING);
  EXPECT_EQ(qel_json_get_element(&slot_, array, 2, nullptr), QEL_JSON_NONE);

  // Object members in iteration order (the order of the document), with keys.
  const char* names[] = {"z", "b", "a"};
  const qel_json_kind kinds[] = {QEL_JSON_NULL, QEL_JSON_ARRAY, QEL_JSON_OBJECT};
  for (size_t i = 0; i < 3; i++) {
    // On an object, an index picks the member at that position in document order and yields its
    // name.
    EXPECT_EQ(qel_json_get_element(&slot_, doc_, i, &key), kinds[i]) << i;
    EXPECT_STREQ(key, names[i]);
  }
  key = "stale";
  // Index 3 equals the member count, so it is past the end.
  EXPECT_EQ(qel_json_get_element(&slot_, doc_, 3, &key), QEL_JSON_NONE);
  EXPECT_EQ(key, nullptr);

  // Neither container nor document: none, and nothing is created.
  ASSERT_EQ(qel_json_get_member(&slot_, doc_, "z"), QEL_JSON_NULL);
  // The slot here comes from a null member. Access through it must give NONE, and the unchanged
  // size of 3 shows nothing was added.
  EXPECT_EQ(qel_json_get_element(&slot_, slot_.container, 0, &key), QEL_JSON_NONE);
  EXPECT_EQ(qel_json_get_element(&slot_, nullptr, 0, &key), QEL_JSON_NONE);
  EXPECT_EQ(qel_json_size(nullptr), 0u);
  EXPECT_EQ(qel_json_size(doc_), 3u);
}

TEST_F(Json, SlotIsClearedBeforeEachAccess) {
  ASSERT_TRUE(load("{\"n\":-1}"));
  ASSERT_EQ(qel_json_get_member(&slot_, doc_, "n"), QEL_JSON_INTEGER);
  EXPECT_EQ(slot_.integer, -1);
  EXPECT_EQ(qel_json_get_member(&slot_, doc_, "gone"), QEL_JSON_NONE);
  // The -1 from the earlier lookup does not survive a failed one: the slot reads as zeros.
  EXPECT_EQ(slot_.integer, 0);
  EXPECT_EQ(slot_.string.text, nullptr);
}

TEST_F(Json, DumpIsCompactWithSortedKeysAndAppends) {
  ASSERT_TRUE(load("{ \"b\" : 1, \"a\" : [ true, null, \"x\\u0000y\", 0.5, {\"d\":1,\"c\":2} ] }"));
  qel_buffer_append(&buf_, 4, "pre:");
  ASSERT_TRUE(qel_json_dump(doc_, &buf_));
  EXPECT_EQ(text_of(buf_), "pre:{\"a\":[true,null,\"x\\u0000y\",0.5,{\"c\":2,\"d\":1}],\"b\":1}");
  json_t* number = json_integer(42);
  ASSERT_TRUE(qel_json_dump(number, &buf_));  // any value at the top
  json_decref(number);
  // The number is appended after the earlier dump, so only the last two characters are checked.
  EXPECT_EQ(text_of(buf_).substr(buf_.length - 2), "42");
}

TEST_F(Json, DumpFailureLeavesTheBufferAsItWas) {
  qel_buffer_append(&buf_, 3, "abc");
  EXPECT_FALSE(qel_json_dump(nullptr, &buf_));
  // A string that is not UTF-8 cannot be written; the output already made
  // for the array around it is taken back.
  json_t* array = json_pack("[is]", 1, "ok");
  // The nocheck constructor lets a byte that is not UTF-8 into the tree, which the dump must then
  // refuse.
  json_array_append_new(array, json_string_nocheck("\xff"));
  EXPECT_FALSE(qel_json_dump(array, &buf_));
  json_decref(array);
  EXPECT_EQ(text_of(buf_), "abc");
}

TEST_F(Json, EncodeStringEscapesWithoutQuotesAndEndsWithNul) {
  struct Case {
    const char* text;
    std::string encoded;  // without the NUL
  };
  const Case cases[] = {
      {"say \"hi\" \\ now", "say \\\"hi\\\" \\\\ now"},
      {"line1\nline2\t/", "line1\\nline2\\t/"},
      {"", ""},
      {nullptr, ""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    qel_buffer buf = {};
    // The "[" prefix shows the encoding is appended and leaves earlier content in place.
    qel_buffer_append(&buf, 1, "[");
    qel_json_encode_document_as_string(&buf, c.text);
    EXPECT_EQ(text_of(buf), "[" + c.encoded + std::string(1, '\0')) << (c.text ? c.text : "NULL");
    qel_buffer_free(&buf);
  }
}

TEST_F(Json, EncodeFailureLogsAndAppendsOnlyNul) {
  StderrCapture capture;
  // The lead byte C3 must be followed by a continuation byte, and '(' is not one, so the text is
  // not valid UTF-8.
  qel_json_encode_document_as_string(&buf_, "bad \xc3(");
  std::string err = capture.finish();
  // On failure only the terminating NUL is appended, with none of the text before the bad byte.
  EXPECT_EQ(text_of(buf_), std::string(1, '\0'));
  EXPECT_NE(err.find("QEL01901E [qel_json_encode_document_as_string] Failed to JSON-encode string: "
                     "'bad "),
            std::string::npos)
      << err;
}

TEST_F(Json, LoadFailuresAreLoggedWithPositionAndDocument) {
  struct Case {
    const char* text;
    const char* tail;  // end of the log text
  };
  // The offset is where parsing stopped: 7 is the end of "[1,2] x" after the trailing garbage, and
  // 5 is the end of the truncated object. A null text is logged like an empty document.
  const Case cases[] = {
      {"", " at offset 0 in document ''"},
      {nullptr, " at offset 0 in document ''"},
      {"[1,2] x", " at offset 7 in document '[1,2] x'"},
      {"{\"a\":", " at offset 5 in document '{\"a\":'"},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    EXPECT_EQ(qel_json_load(c.text, true), nullptr);
    std::string err = capture.finish();
    EXPECT_NE(err.find("QEL01900E [qel_json_load] Failed to parse JSON: "), std::string::npos)
        << err;
    // The newline confirms the quoted document ends the log line.
    EXPECT_NE(err.find(std::string(c.tail) + "\n"), std::string::npos) << err;
  }
  // Without the loud flag the failure goes to trace level, below the
  // default level of standard error.
  StderrCapture quiet;
  EXPECT_EQ(qel_json_load("nope", false), nullptr);
  EXPECT_EQ(quiet.finish().find("QEL01900E"), std::string::npos);
}

TEST_F(Json, QuietLoadFailureIsLoggedAtTrace) {
  // Trace level lets the quiet failure reach standard error, where the level letter T replaces E.
  // The level goes back to info right after the capture, so later tests log as before.
  qel_log_config lc{};
  lc.level = QEL_LOG_TRACE;
  lc.use_stderr = 1;
  lc.mode = QEL_LOG_MODE_STDERR;
  qel_log_configure(&lc);
  StderrCapture capture;
  EXPECT_EQ(qel_json_load("nope", false), nullptr);
  std::string err = capture.finish();
  lc.level = QEL_LOG_INFO;
  qel_log_configure(&lc);
  EXPECT_NE(err.find("QEL01900T [qel_json_load] Failed to parse JSON: "), std::string::npos) << err;
  EXPECT_NE(err.find(" in document 'nope'\n"), std::string::npos) << err;
}

TEST_F(Json, ReleaseDropsOneReferenceAndClearsTheHolder) {
  json_t* doc = qel_json_load("[1,2]", true);
  ASSERT_NE(doc, nullptr);
  // The count is now 2, so one release must leave the document alive and readable.
  json_incref(doc);
  json_t* holder = doc;
  qel_json_release(&holder);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(doc->refcount, 1u);
  EXPECT_EQ(qel_json_size(doc), 2u);
  holder = doc;
  qel_json_release(&holder);
  EXPECT_EQ(holder, nullptr);
  // Static values are left alone; an empty holder or none at all is fine.
  holder = json_null();
  qel_json_release(&holder);
  EXPECT_EQ(holder, nullptr);
  // json_null is a static value whose count (size_t)-1 marks it as never freed, and release leaves
  // it unchanged.
  EXPECT_EQ(json_null()->refcount, (size_t)-1);
  // Releasing an already cleared holder, or passing no holder at all, does nothing.
  qel_json_release(&holder);
  qel_json_release(nullptr);
}

}  // namespace
