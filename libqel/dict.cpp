// Metadata dictionaries: builders, typing of texts, ordering, normalisation,
// merge and lookups over the qel_dict messages.
#include "libqel/dict.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "libqel/log.h"

std::unique_ptr<google::protobuf::Arena> qel_dict_new_arena() {
  google::protobuf::ArenaOptions options;
  // Caps the size of each arena block at 64 KiB.
  options.max_block_size = 65536;  // an inventory of hundreds of containers takes megabytes
  return std::make_unique<google::protobuf::Arena>(options);
}

// Texts go straight into the strings the message owns: the setters that
// take a char pointer copy through a temporary string first.
static qel_dict::value* add_elem(qel_dict::dict* d, const char* key) {
  qel_dict::elem* e = d->add_elem();
  // A null key is stored as "".
  e->mutable_key()->assign(key ? key : "");
  return e->mutable_value();
}

void qel_dict_add_string(qel_dict::dict* d, const char* key, const char* value) {
  // A null value is stored as "".
  add_elem(d, key)->mutable_str()->assign(value ? value : "");
}

void qel_dict_add_string_len(qel_dict::dict* d, const char* key, const char* value, size_t len) {
  // value must hold at least len bytes; a null value gives "".
  add_elem(d, key)->set_str(value ? std::string(value, len) : std::string());
}

void qel_dict_add_bool(qel_dict::dict* d, const char* key, bool value) {
  add_elem(d, key)->set_b(value);
}

void qel_dict_add_int(qel_dict::dict* d, const char* key, int32_t value) {
  add_elem(d, key)->set_i(value);
}

qel_dict::list* qel_dict_add_list(qel_dict::dict* d, const char* key) {
  return add_elem(d, key)->mutable_list();
}

qel_dict::dict* qel_dict_add_dict(qel_dict::dict* d, const char* key) {
  return add_elem(d, key)->mutable_dict();
}

// A base-10 integer making up the whole text (leading white space allowed).
static bool parse_int(const char* text, long long* out) {
  char* end;
  errno = 0;
  // errno catches values outside long long. The checks on end reject empty text and trailing
  // characters, so "  42" gives 42, while "42 " and "4x" fail. A value outside int32, such as
  // "3000000000", returns false even though out was written.
  long long v = strtoll(text, &end, 10);
  if (errno || end == text || *end || !isdigit((unsigned char)end[-1])) return false;
  *out = v;
  return v >= INT32_MIN && v <= INT32_MAX;
}

// Decimal floating-point syntax only: strtod also takes hexadecimal forms,
// "inf" and "nan", which are no numbers here.
static bool decimal_syntax(const char* p) {
  while (isspace((unsigned char)*p)) p++;
  // For example, ".5", "5." and "1e5" pass, while ".", "1e", "0x10", "inf" and trailing spaces
  // fail.
  if (*p == '+' || *p == '-') p++;
  size_t digits = 0;
  while (isdigit((unsigned char)*p)) p++, digits++;
  if (*p == '.') {
    p++;
    while (isdigit((unsigned char)*p)) p++, digits++;
  }
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    p++;
    if (*p == '+' || *p == '-') p++;
    if (!isdigit((unsigned char)*p)) return false;
    while (isdigit((unsigned char)*p)) p++;
  }
  return *p == '\0';
}

static bool parse_whole_float(const char* text, long long* out) {
  // Turns a whole-number decimal within int32 into an integer: "3.0" gives 3 and "1e3" gives 1000.
  // "2.5" and "1e10" are rejected. The negated range test also rejects NaN.
  if (!decimal_syntax(text)) return false;
  char* end;
  double v = strtod(text, &end);
  if (*end || !(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v)) return false;
  *out = (long long)v;
  return true;
}

void qel_dict_add_field(const char* key, qel_dict::dict* d, const char* text) {
  long long n;
  // Types a text in this order: empty ignored, integer, whole float, exact "true"/"false", "null"
  // ignored, "<no value>" (any case) ignored, else string. For example, "1.0" becomes int 1, "1.5"
  // a string, and "TRUE" a string, since the boolean match is case-sensitive.
  if (!text || !*text) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL02300", 0, false, "  EMPTY  '%s': IGNORED", key);
  } else if (parse_int(text, &n)) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL02301", 0, false, "    INT  '%s': %lld", key, n);
    qel_dict_add_int(d, key, (int32_t)n);
  } else if (parse_whole_float(text, &n)) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL02302", 0, false, "  FLOAT  '%s': %lld", key, n);
    qel_dict_add_int(d, key, (int32_t)n);
  } else if (strcmp(text, "true") == 0 || strcmp(text, "false") == 0) {
    bool b = text[0] == 't';
    qel_log_write(__func__, QEL_LOG_DEBUG, b ? "QEL02303" : "QEL02304", 0, false,
                  "    BOOL '%s': '%s'", key, text);
    qel_dict_add_bool(d, key, b);
  } else if (strcmp(text, "null") == 0) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL02305", 0, false, "    NULL '%s': IGNORED", key);
  } else if (strcasecmp(text, "<no value>") == 0) {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL02306", 0, false, "NO VALUE '%s': IGNORED", key);
  } else {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL02307", 0, false, "    STR  '%s': '%s'", key, text);
    qel_dict_add_string(d, key, text);
  }
}

// The order of these checks also sets the cross-kind order used by qel_dict_value_less: bool, int,
// string, list, dict. NONE means no field is set.
int qel_dict_value_kind(const qel_dict::value& v) {
  if (v.has_b()) return QEL_DICT_KIND_BOOL;
  if (v.has_i()) return QEL_DICT_KIND_INT;
  if (v.has_str()) return QEL_DICT_KIND_STR;
  if (v.has_list()) return QEL_DICT_KIND_LIST;
  if (v.has_dict()) return QEL_DICT_KIND_DICT;
  return QEL_DICT_KIND_NONE;
}

// std::string compares as unsigned bytes, a prefix ordering first.
static int compare_bytes(const std::string& a, const std::string& b) { return a.compare(b); }

template <typename Seq, typename Less>
static bool seq_less(const Seq& a, const Seq& b, Less less) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), less);
}

// Different kinds order by kind, so any int precedes any string. false precedes true, strings
// compare as bytes, and lists and dicts compare element by element.
bool qel_dict_value_less(const qel_dict::value& a, const qel_dict::value& b) {
  int ka = qel_dict_value_kind(a), kb = qel_dict_value_kind(b);
  if (ka != kb) return ka < kb;
  switch (ka) {
    case QEL_DICT_KIND_BOOL: return !a.b() && b.b();
    case QEL_DICT_KIND_INT: return a.i() < b.i();
    case QEL_DICT_KIND_STR: return compare_bytes(a.str(), b.str()) < 0;
    case QEL_DICT_KIND_LIST: return seq_less(a.list().elem(), b.list().elem(), qel_dict_value_less);
    case QEL_DICT_KIND_DICT: return seq_less(a.dict().elem(), b.dict().elem(), qel_dict_elem_less);
    default: return false;
  }
}

template <typename Seq, typename Equal>
static bool seq_equal(const Seq& a, const Seq& b, Equal equal) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), equal);
}

bool qel_dict_value_equal(const qel_dict::value& a, const qel_dict::value& b) {
  int ka = qel_dict_value_kind(a);
  if (ka != qel_dict_value_kind(b)) return false;
  switch (ka) {
    case QEL_DICT_KIND_BOOL: return a.b() == b.b();
    case QEL_DICT_KIND_INT: return a.i() == b.i();
    case QEL_DICT_KIND_STR: return a.str() == b.str();
    case QEL_DICT_KIND_LIST: return seq_equal(a.list().elem(), b.list().elem(), qel_dict_value_equal);
    case QEL_DICT_KIND_DICT: return seq_equal(a.dict().elem(), b.dict().elem(), qel_dict_elem_equal);
    // Two values with no field set are equal.
    default: return true;
  }
}

bool qel_dict_elem_key_less(const qel_dict::elem& a, const qel_dict::elem& b) {
  return compare_bytes(a.key(), b.key()) < 0;
}

bool qel_dict_elem_key_equal(const qel_dict::elem& a, const qel_dict::elem& b) {
  return a.key() == b.key();
}

bool qel_dict_elem_less(const qel_dict::elem& a, const qel_dict::elem& b) {
  int c = compare_bytes(a.key(), b.key());
  if (c) return c < 0;
  return qel_dict_value_less(a.value(), b.value());
}

bool qel_dict_elem_equal(const qel_dict::elem& a, const qel_dict::elem& b) {
  return a.key() == b.key() && qel_dict_value_equal(a.value(), b.value());
}

bool qel_dict_str_less(const char* a, const char* b) { return strcmp(a, b) < 0; }

// Normalises what a value holds, when it holds a container.
static void normalize_nested(qel_dict::value* v, uint32_t dict_flags, uint32_t list_flags) {
  // A nested dictionary takes dict_flags as its own flags, and a nested list takes list_flags, so
  // one setting reaches every depth.
  if (v->has_dict()) qel_dict_normalize(v->mutable_dict(), dict_flags, dict_flags, list_flags);
  else if (v->has_list())
    qel_dict_list_normalize(v->mutable_list(), list_flags, dict_flags, list_flags);
}

// A stable sort of a field's element pointers. Most dictionaries are a few
// keys, often in order already: those are sorted by insertion, in place,
// without the buffer std::stable_sort takes for every call.
template <typename It, typename Less>
static void stable_sort_pointers(It begin, It end, Less less) {
  // Insertion sort up to 16 items. It stays stable because an item moves only past neighbours
  // strictly greater than it.
  if (end - begin > 16) {
    std::stable_sort(begin, end, less);
    return;
  }
  if (begin == end) return;
  for (It i = begin + 1; i < end; ++i) {
    auto item = *i;
    It j = i;
    for (; j != begin && less(item, *(j - 1)); --j) *j = *(j - 1);
    *j = item;
  }
}

// Keeps the first of every run of neighbours that `same` finds equal.
template <typename Field, typename Same>
static void drop_adjacent(Field* items, Same same) {
  // Compares each item with the last one kept, and only neighbours, so it removes all duplicates
  // only after a sort. For example, [a, a, b, a] gives [a, b, a].
  int kept = 0;
  for (int i = 0; i < items->size(); i++) {
    if (kept && same(items->Get(kept - 1), items->Get(i))) continue;
    if (i != kept) items->SwapElements(kept, i);
    kept++;
  }
  if (kept < items->size()) items->DeleteSubrange(kept, items->size() - kept);
}

void qel_dict_normalize(qel_dict::dict* d, uint32_t flags, uint32_t dict_flags,
                        uint32_t list_flags) {
  if (!d) return;
  auto* items = d->mutable_elem();
  // Nested values are normalised first, so the sort compares values that are already in their
  // final form.
  if (dict_flags || list_flags)
    for (qel_dict::elem& e : *items)
      if (e.has_value()) normalize_nested(e.mutable_value(), dict_flags, list_flags);
  if (flags & QEL_DICT_SORT)
    stable_sort_pointers(items->pointer_begin(), items->pointer_end(),
                         [](const qel_dict::elem* a, const qel_dict::elem* b) {
                           return qel_dict_elem_less(*a, *b);
                         });
  // Uniqueness is by key only. After SORT, which orders equal keys by value, the smallest value
  // wins: {"x": 2, "x": 1} becomes {"x": 1}.
  if (flags & QEL_DICT_UNIQUE) drop_adjacent(items, qel_dict_elem_key_equal);
}

void qel_dict_list_normalize(qel_dict::list* l, uint32_t flags, uint32_t dict_flags,
                             uint32_t list_flags) {
  if (!l) return;
  auto* items = l->mutable_elem();
  if (dict_flags || list_flags)
    for (qel_dict::value& v : *items) normalize_nested(&v, dict_flags, list_flags);
  if (flags & QEL_DICT_SORT)
    stable_sort_pointers(items->pointer_begin(), items->pointer_end(),
                         [](const qel_dict::value* a, const qel_dict::value* b) {
                           return qel_dict_value_less(*a, *b);
                         });
  // Lists are made unique by whole-value equality.
  if (flags & QEL_DICT_UNIQUE) drop_adjacent(items, qel_dict_value_equal);
}

void qel_dict_merge(const qel_dict::dict* src, qel_dict::dict* dst) {
  // Expects dst and src each sorted by key. The appended copy of src is merged into place after
  // dst's own own elements, and stability keeps dst's entries ahead of src's on equal keys, so
  // UNIQUE keeps dst's. With an empty dst, no merge runs and src's order is kept as it is.
  int own = dst->elem_size();
  if (src) {
    qel_dict::dict copy(*src);  // src may be dst itself
    for (qel_dict::elem& e : *copy.mutable_elem()) dst->add_elem()->Swap(&e);
  }
  auto* items = dst->mutable_elem();
  if (own > 0 && items->size() > own)
    std::inplace_merge(items->pointer_begin(), items->pointer_begin() + own, items->pointer_end(),
                       [](const qel_dict::elem* a, const qel_dict::elem* b) {
                         return qel_dict_elem_key_less(*a, *b);
                       });
  qel_dict_normalize(dst, QEL_DICT_UNIQUE, 0, 0);
}

const qel_dict::elem* qel_dict_find(const char* key, const qel_dict::dict* d) {
  // A binary search: d must be sorted by key, as QEL_DICT_SORT leaves it. A null dictionary, or a
  // null or empty key, gives nullptr, and with duplicate keys the first is found.
  if (!d || !key || !*key) return nullptr;
  auto first = d->elem().begin(), last = d->elem().end();
  auto it = std::lower_bound(first, last, key, [](const qel_dict::elem& e, const char* k) {
    return compare_bytes(e.key(), k) < 0;
  });
  return it != last && it->key() == key ? &*it : nullptr;
}

// The "ref" string of a dictionary value; "" when it has none.
static const std::string& ref_of(const qel_dict::value& v) {
  static const std::string none;
  // A linear scan, so the dictionary itself need not be sorted.
  if (!v.has_dict()) return none;
  for (const qel_dict::elem& e : v.dict().elem())
    if (e.key() == "ref" && e.value().has_str()) return e.value().str();
  return none;
}

const qel_dict::value* qel_dict_list_find_ref(const qel_dict::value* probe,
                                              const qel_dict::list* l) {
  // The list must be sorted by the "ref" of its dictionaries. A probe without "ref" searches for
  // "".
  if (!probe || !l) return nullptr;
  const std::string& want = ref_of(*probe);
  auto first = l->elem().begin(), last = l->elem().end();
  auto it = std::lower_bound(first, last, want, [](const qel_dict::value& v, const std::string& k) {
    return compare_bytes(ref_of(v), k) < 0;
  });
  return it != last && it->has_dict() && ref_of(*it) == want ? &*it : nullptr;
}

void qel_dict_split_lines(qel_buffer* text, qel_dict_str_set* lines) {
  // Changes text: a NUL is appended and every CR and LF is overwritten with NUL. Empty lines are
  // dropped, so "a\r\nb\n" gives "a" and "b". The set holds pointers into text's data, valid only
  // while that buffer is unchanged.
  lines->clear();
  qel_buffer_append(text, 1, "");
  char* p = (char*)text->data;
  char* end = p + text->length - 1;
  for (char* c = p; c < end; c++)
    if (*c == '\r' || *c == '\n') *c = '\0';
  for (char* line = p; line < end; line += strlen(line) + 1)
    if (*line) lines->insert(line);
}

void qel_dict_add_lines(qel_dict::dict* d, const char* key, qel_buffer* text,
                        qel_dict_str_set* lines) {
  qel_dict_str_set own;
  // A caller's set keeps the line pointers available after the call. The list is written only when
  // there is at least one line.
  if (!lines) lines = &own;
  qel_dict_split_lines(text, lines);
  if (lines->empty()) return;
  qel_dict::list* l = qel_dict_add_list(d, key);
  for (const char* line : *lines) l->add_elem()->set_str(line);
}
