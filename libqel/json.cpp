// JSON utilities over jansson: fixed parse and output flags, the tagged view
// of values, string encoding for hand-written documents.
#include "libqel/json.h"

#include <cstdint>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/log.h"

// Parsing accepts any top-level value and NUL escapes in strings. Output is compact with sorted
// keys, so equal values dump to equal text, and scalars may be dumped too.
static const size_t LOAD_FLAGS = JSON_DECODE_ANY | JSON_ALLOW_NUL;
static const size_t DUMP_FLAGS = JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY;

// The allocator swap affects only later allocations, so this runs before any value exists; seed 0
// lets jansson choose its own hash seed.
void qel_json_init() {
  json_set_alloc_funcs(qel_xmalloc, qel_xfree);
  json_object_seed(0);
}

json_t* qel_json_load(const char* text, bool loud) {
  json_error_t error;
  // NULL text parses as "", which fails and is logged.
  json_t* doc = json_loads(text ? text : "", LOAD_FLAGS, &error);
  if (!doc)
    qel_log_write(__func__, loud ? QEL_LOG_ERROR : QEL_LOG_TRACE, "QEL01900", 0, false,
                  "Failed to parse JSON: %s at offset %d in document '%s'", error.text,
                  error.position, text ? text : "");
  return doc;
}

// Output callback of json_dump_callback: appends to a qel_buffer.
static int append_output(const char* bytes, size_t size, void* data) {
  qel_buffer* buf = (qel_buffer*)data;
  // Refuses a chunk that would push the length past UINT32_MAX; returning -1 makes
  // json_dump_callback fail.
  if (size > UINT32_MAX - buf->length) return -1;
  qel_buffer_append(buf, (uint32_t)size, bytes);
  return 0;
}

// Appends the text of value with the given flags; on failure the buffer's
// length is as it was.
static bool dump_to(const json_t* value, qel_buffer* buf, size_t flags) {
  // The length is remembered so that output from a failed dump is cut off again.
  uint32_t length = buf->length;
  if (value && json_dump_callback(value, append_output, buf, flags) == 0) return true;
  buf->length = length;
  return false;
}

bool qel_json_dump(const json_t* value, qel_buffer* buf) { return dump_to(value, buf, DUMP_FLAGS); }

qel_json_kind qel_json_get_value(qel_json_value* slot, const json_t* value) {
  // The slot is cleared first, so members not matching the returned kind read as zero or NULL.
  memset(slot, 0, sizeof *slot);
  if (!value) return QEL_JSON_NONE;
  switch (json_typeof(value)) {
    case JSON_NULL:
      return QEL_JSON_NULL;
    case JSON_TRUE:
    case JSON_FALSE:
      slot->boolean = json_is_true(value);
      return QEL_JSON_BOOLEAN;
    case JSON_INTEGER:
      slot->integer = json_integer_value(value);
      return QEL_JSON_INTEGER;
    case JSON_REAL:
      slot->real = json_real_value(value);
      return QEL_JSON_REAL;
    case JSON_STRING:
      slot->string.text = json_string_value(value);
      slot->string.length = json_string_length(value);
      return QEL_JSON_STRING;
    case JSON_ARRAY:
      // const is cast away for the view; the slot holds no reference of its own.
      slot->container = (json_t*)value;
      return QEL_JSON_ARRAY;
    case JSON_OBJECT:
      slot->container = (json_t*)value;
      return QEL_JSON_OBJECT;
  }
  // Reached only for a type outside jansson's known ones, which reads as none.
  return QEL_JSON_NONE;
}

size_t qel_json_size(const json_t* value) {
  if (json_is_array(value)) return json_array_size(value);
  if (json_is_object(value)) return json_object_size(value);
  return 0;
}

// The index-th member of an object in iteration order, or NULL.
static json_t* object_member_at(const json_t* object, size_t index, const char** key) {
  void* it = json_object_iter((json_t*)object);
  // Steps index times from the first member, so index 2 takes two steps; running off the end gives
  // NULL.
  for (size_t i = 0; it && i < index; i++) it = json_object_iter_next((json_t*)object, it);
  if (!it) return nullptr;
  if (key) *key = json_object_iter_key(it);
  return json_object_iter_value(it);
}

qel_json_kind qel_json_get_element(qel_json_value* slot, const json_t* container, size_t index,
                                   const char** key) {
  // key is cleared first, so arrays and misses report NULL.
  if (key) *key = nullptr;
  const json_t* element = nullptr;
  if (json_is_array(container))
    element = json_array_get(container, index);
  else if (json_is_object(container))
    element = object_member_at(container, index, key);
  return qel_json_get_value(slot, element);
}

qel_json_members qel_json_members_of(const json_t* object) {
  json_t* o = json_is_object(object) ? (json_t*)object : nullptr;
  // For a non-object both fields are NULL, so the first next call returns none.
  return qel_json_members{o, o ? json_object_iter(o) : nullptr};
}

qel_json_kind qel_json_next_member(qel_json_members* walk, qel_json_value* slot, const char** key) {
  if (key) *key = nullptr;
  if (!walk->at) return qel_json_get_value(slot, nullptr);
  if (key) *key = json_object_iter_key(walk->at);
  json_t* value = json_object_iter_value(walk->at);
  // The walk advances before the value is read out, so this call reports the current member and
  // the next call sees the following one.
  walk->at = json_object_iter_next(walk->object, walk->at);
  return qel_json_get_value(slot, value);
}

qel_json_kind qel_json_get_member(qel_json_value* slot, const json_t* object, const char* name) {
  // A null name or a non-object gives none without a lookup.
  const json_t* member = json_is_object(object) && name ? json_object_get(object, name) : nullptr;
  return qel_json_get_value(slot, member);
}

void qel_json_release(json_t** holder) {
  if (!holder) return;
  json_decref(*holder);  // leaves values whose count is -1 (static ones) alone
  *holder = nullptr;
}

void qel_json_encode_document_as_string(qel_buffer* buf, const char* text) {
  if (!text) text = "";
  // json_string returns NULL for invalid UTF-8, and then the dump is skipped.
  json_t* string = json_string(text);
  qel_buffer encoded = {};
  // The dump must be a quoted string: a"b dumps to "a\"b", and only the inner 4 bytes, a\"b, are
  // appended.
  bool ok = string && dump_to(string, &encoded, JSON_COMPACT | JSON_ENCODE_ANY) &&
            encoded.length >= 2 && encoded.data[0] == '"' &&
            encoded.data[encoded.length - 1] == '"';
  if (ok)
    qel_buffer_append(buf, encoded.length - 2, encoded.data + 1);
  else
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01901", 0, false,
                  "Failed to JSON-encode string: '%s'", text);
  // The NUL is appended even on failure, so buf always ends as C text.
  static const char nul = '\0';
  qel_buffer_append(buf, 1, &nul);
  qel_buffer_free(&encoded);
  // json_decref ignores NULL, so a failed json_string is fine here.
  json_decref(string);
}
