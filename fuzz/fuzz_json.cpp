// JSON documents: parsing with the library's flags, the tagged view walked
// through every array element and object member, compact output, and string
// encoding of the input as text.
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "libqel/buffer.h"
#include "libqel/json.h"

static void walk(const json_t* value, int depth) {
  qel_json_value v;
  qel_json_kind kind = qel_json_get_value(&v, value);
  if (depth > 64) return;
  if (kind == QEL_JSON_ARRAY) {
    for (size_t i = 0, n = qel_json_size(value); i < n; i++) {
      qel_json_value e;
      if (qel_json_get_element(&e, value, i, nullptr) >= QEL_JSON_ARRAY) walk(e.container, depth + 1);
    }
  } else if (kind == QEL_JSON_OBJECT) {
    qel_json_members m = qel_json_members_of(value);
    qel_json_value e, again;
    const char* key = nullptr;
    size_t count = 0;
    for (qel_json_kind k; (k = qel_json_next_member(&m, &e, &key)) != QEL_JSON_NONE; count++) {
      qel_json_get_member(&again, value, key);
      if (k >= QEL_JSON_ARRAY) walk(e.container, depth + 1);
    }
    if (count != qel_json_size(value)) __builtin_trap();
  } else if (kind == QEL_JSON_STRING && v.string.length > 0 && v.string.text[v.string.length] != 0) {
    __builtin_trap();  // the view's text is always NUL-terminated
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  std::string text((const char*)data, size);
  json_t* doc = qel_json_load(text.c_str(), false);
  walk(doc, 0);
  qel_buffer out = {};
  if (doc && qel_json_dump(doc, &out)) {
    // What the library writes, it reads back.
    std::string dumped((const char*)out.data, out.length);
    json_t* again = qel_json_load(dumped.c_str(), false);
    if (!again) __builtin_trap();
    qel_json_release(&again);
  }
  qel_buffer_free(&out);
  qel_json_release(&doc);
  qel_buffer enc = {};
  qel_json_encode_document_as_string(&enc, text.c_str());
  qel_buffer_free(&enc);
  return 0;
}
