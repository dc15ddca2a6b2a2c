// JSON documents over jansson: parsing and output with fixed options, one
// small tagged view of values that callers switch on, and failure reports in
// the library's log.
//
// Documents are reference-counted jansson values; whoever loads one owns one
// reference and drops it with qel_json_release. Strings and nested values
// seen through a view stay owned by the document.
#pragma once
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "libqel/buffer.h"

enum qel_json_kind {
  QEL_JSON_NONE = 0,  // no value: missing member, index out of range, no document
  QEL_JSON_NULL = 1,
  QEL_JSON_BOOLEAN = 2,
  QEL_JSON_INTEGER = 3,
  QEL_JSON_REAL = 4,
  QEL_JSON_STRING = 5,
  QEL_JSON_ARRAY = 6,
  QEL_JSON_OBJECT = 7,
};

// The value slot that every typed access clears and then fills: the member
// that matches the kind returned (nothing for none and null).
union qel_json_value {
  bool boolean;
  int64_t integer;
  double real;
  struct {
    const char* text;  // NUL-terminated; may also hold NULs (see length)
    size_t length;     // in bytes
  } string;
  json_t* container;  // the array or object itself
};

// Start-up: jansson allocates through qel_xmalloc/qel_xfree, and picks its
// own hash seed. Call once, before any JSON value exists.
void qel_json_init();

// Parses text (any value at the top level, NUL allowed inside strings).
// Returns the document, or NULL after logging the error at error level when
// loud, else at trace level.
json_t* qel_json_load(const char* text, bool loud);
// Appends the compact text of value, object keys sorted, without a NUL.
// False when the value cannot be encoded; the buffer is then unchanged.
bool qel_json_dump(const json_t* value, qel_buffer* buf);

qel_json_kind qel_json_get_value(qel_json_value* slot, const json_t* value);
// Members of an object or elements of an array; 0 for anything else.
size_t qel_json_size(const json_t* value);
// The index-th element of an array, or the index-th member of an object in
// its iteration order with its name through key (when key is not NULL; NULL
// for arrays and on none). Other containers give none. Finding an object's
// member costs a step per member before it: walk objects with
// qel_json_next_member instead.
qel_json_kind qel_json_get_element(qel_json_value* slot, const json_t* container, size_t index,
                                   const char** key);
// Walks the members of an object in its iteration order, one step per
// member: qel_json_members_of starts the walk (an empty one for anything but
// an object), qel_json_next_member fills the slot and the name (when key is
// not NULL) and returns the member's kind, or none after the last member.
// The object must not change during the walk.
struct qel_json_members {
  json_t* object;
  void* at;
};
qel_json_members qel_json_members_of(const json_t* object);
qel_json_kind qel_json_next_member(qel_json_members* walk, qel_json_value* slot, const char** key);
// The named member of an object; none when missing or not an object.
qel_json_kind qel_json_get_member(qel_json_value* slot, const json_t* object, const char* name);
// Drops the holder's reference (static values are left alone) and clears it.
void qel_json_release(json_t** holder);

// Appends text encoded as the inside of a JSON string (escapes applied, no
// surrounding quotes) and then a NUL, so that the buffer reads as C text;
// callers that go on writing the document shorten the length by one first.
// When the text cannot be encoded (invalid UTF-8) it logs the failure and
// appends only the NUL. NULL is taken as "".
void qel_json_encode_document_as_string(qel_buffer* buf, const char* text);
