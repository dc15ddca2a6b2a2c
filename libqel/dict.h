// Dictionaries of host and container metadata: builders that append typed
// elements, typing of texts, a total order and equality of values,
// normalisation (sort, drop duplicates), merging, lookups, and splitting
// newline-separated lists into sorted sets of strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include <google/protobuf/arena.h>

#include "libqel/buffer.h"
#include "qel-proto/dict.piqi.pb.h"

// Normalisation flags.
enum {
  QEL_DICT_SORT = 1,
  QEL_DICT_UNIQUE = 2,
};

// Value kinds, in the order values sort by kind.
enum {
  QEL_DICT_KIND_NONE = 0,
  QEL_DICT_KIND_BOOL = 1,
  QEL_DICT_KIND_INT = 2,
  QEL_DICT_KIND_STR = 3,
  QEL_DICT_KIND_LIST = 4,
  QEL_DICT_KIND_DICT = 5,
};
int qel_dict_value_kind(const qel_dict::value& v);

// An arena for a dictionary of many small elements, such as a host
// metadata record with its container inventory: the messages and strings
// built on it are allocated in blocks and all freed with it, instead of
// one by one. Messages made on it with
// google::protobuf::Arena::CreateMessage build their elements there.
std::unique_ptr<google::protobuf::Arena> qel_dict_new_arena();

// Builders: each appends one element at the end, even when the key is
// already there. A NULL value text is taken as "".
void qel_dict_add_string(qel_dict::dict* d, const char* key, const char* value);
void qel_dict_add_string_len(qel_dict::dict* d, const char* key, const char* value, size_t len);
void qel_dict_add_bool(qel_dict::dict* d, const char* key, bool value);
void qel_dict_add_int(qel_dict::dict* d, const char* key, int32_t value);
qel_dict::list* qel_dict_add_list(qel_dict::dict* d, const char* key);
qel_dict::dict* qel_dict_add_dict(qel_dict::dict* d, const char* key);
// Appends an element typed from the text: a 32-bit integer (also a decimal
// number without fraction such as 12.0 or 1e3), "true"/"false", nothing for
// "", "null" and "<no value>" (any case), else the text as a string.
void qel_dict_add_field(const char* key, qel_dict::dict* d, const char* text);

// Order and equality. Strings compare as unsigned bytes, a prefix first.
bool qel_dict_value_less(const qel_dict::value& a, const qel_dict::value& b);
bool qel_dict_value_equal(const qel_dict::value& a, const qel_dict::value& b);
bool qel_dict_elem_less(const qel_dict::elem& a, const qel_dict::elem& b);
bool qel_dict_elem_equal(const qel_dict::elem& a, const qel_dict::elem& b);
bool qel_dict_elem_key_less(const qel_dict::elem& a, const qel_dict::elem& b);
bool qel_dict_elem_key_equal(const qel_dict::elem& a, const qel_dict::elem& b);
bool qel_dict_str_less(const char* a, const char* b);

// Normalises the container with flags, every dictionary nested in it (at
// any depth) with dict_flags and every nested list with list_flags. Sorting
// orders elements by key then value, list values by value; dropping
// duplicates keeps the first of each run of neighbours (same key for
// dictionaries, equal values for lists). NULL is ignored.
void qel_dict_normalize(qel_dict::dict* d, uint32_t flags, uint32_t dict_flags,
                        uint32_t list_flags);
void qel_dict_list_normalize(qel_dict::list* l, uint32_t flags, uint32_t dict_flags,
                             uint32_t list_flags);

// Both sorted by key: dst becomes the union by key, its own elements
// winning. src may be NULL.
void qel_dict_merge(const qel_dict::dict* src, qel_dict::dict* dst);
// The element of that key in a dictionary sorted by key, or NULL (also for a
// NULL dictionary and a NULL or empty key).
const qel_dict::elem* qel_dict_find(const char* key, const qel_dict::dict* d);
// The dictionary value of the list whose "ref" string equals the probe's;
// the list is in ascending order of "ref" (none counts as ""). NULL list or
// probe gives NULL.
const qel_dict::value* qel_dict_list_find_ref(const qel_dict::value* probe,
                                              const qel_dict::list* l);

// A sorted set of C strings that point into the buffer it was filled from.
struct qel_dict_str_order {
  bool operator()(const char* a, const char* b) const { return qel_dict_str_less(a, b); }
};
typedef std::set<const char*, qel_dict_str_order> qel_dict_str_set;
// Empties the set, appends a NUL to the buffer, cuts it at every CR and LF
// and puts every non-empty line into the set. The buffer must outlive it.
void qel_dict_split_lines(qel_buffer* text, qel_dict_str_set* lines);
// Splits text as qel_dict_split_lines does (into lines, or a set of its own
// when NULL) and, when there is any line, appends key with them in order as
// a list of strings.
void qel_dict_add_lines(qel_dict::dict* d, const char* key, qel_buffer* text,
                        qel_dict_str_set* lines);
