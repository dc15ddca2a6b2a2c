// Records of the Docker inspect output cut into fields, items and label
// pairs. The templates print every text Go-quoted (printf "%q"), so that no
// byte of a label, an argument or a name can pose as one of the record's
// separators; the texts are unquoted only after the record was cut.
#include <cstdint>
#include <cstring>

#include "libqel/docker.h"
#include "libqel/docker_priv.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n digits of base (8 or 16) at p, all before end; false when one is missing.
bool read_digits(const char* p, const char* end, int n, int base, uint32_t* v) {
  if (end - p < n) return false;
  *v = 0;
  for (int i = 0; i < n; i++) {
    int d = hex_digit(p[i]);
    if (d < 0 || d >= base) return false;
    *v = *v * (uint32_t) base + (uint32_t) d;
  }
  return true;
}

// Code point v as UTF-8; false for surrogates and beyond U+10FFFF.
bool put_utf8(uint32_t v, char** out) {
  char* o = *out;
  if (v >= 0xD800 && v <= 0xDFFF) return false;
  if (v < 0x80) {
    *o++ = (char) v;
  } else if (v < 0x800) {
    *o++ = (char) (0xC0 | (v >> 6));
    *o++ = (char) (0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    *o++ = (char) (0xE0 | (v >> 12));
    *o++ = (char) (0x80 | ((v >> 6) & 0x3F));
    *o++ = (char) (0x80 | (v & 0x3F));
  } else if (v <= 0x10FFFF) {
    *o++ = (char) (0xF0 | (v >> 18));
    *o++ = (char) (0x80 | ((v >> 12) & 0x3F));
    *o++ = (char) (0x80 | ((v >> 6) & 0x3F));
    *o++ = (char) (0x80 | (v & 0x3F));
  } else {
    return false;
  }
  *out = o;
  return true;
}

const char kSimple[] = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"''";

// One escape after its backslash at *p: written to *out, *p moved past it.
bool unescape(const char** p, const char* end, char** out) {
  char c = *(*p)++;
  for (const char* s = kSimple; *s; s += 2) {
    if (s[0] == c) {
      *(*out)++ = s[1];
      return true;
    }
  }
  uint32_t v;
  int digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
  if (digits) {
    if (!read_digits(*p, end, digits, 16, &v)) return false;
    *p += digits;
    if (c != 'x') return put_utf8(v, out);
    *(*out)++ = (char) v;
    return true;
  }
  // Octal: three digits, the first one already read.
  if (c < '0' || c > '3' || !read_digits(*p - 1, end, 3, 8, &v)) return false;
  *p += 2;
  *(*out)++ = (char) v;
  return true;
}

}  // namespace

bool qel_container_unquote(char* text) {
  size_t n = strlen(text);
  if (n < 2 || text[0] != '"' || text[n - 1] != '"') return false;
  const char* p = text + 1;
  const char* end = text + n - 1;
  char* out = text;  // never passes p: no escape is shorter than its bytes
  while (p < end) {
    // The plain run up to the next quote or escape (at the latest the
    // closing quote) moves as one.
    size_t run = strcspn(p, "\"\\");
    memmove(out, p, run);
    out += run;
    p += run;
    if (p == end) break;
    if (*p == '"') return false;
    if (++p == end || !unescape(&p, end, &out)) return false;
  }
  *out = '\0';
  return true;
}

namespace {

bool split_items(char* field, std::vector<char*>* items) {
  char* pos = nullptr;
  for (char* item = qel_container_next_token(field, &pos, FS[0]); item;
       item = qel_container_next_token(nullptr, &pos, FS[0])) {
    if (!qel_container_unquote(item)) return false;
    items->push_back(item);
  }
  return true;
}

bool split_pairs(char* field, std::vector<std::pair<char*, char*>>* pairs) {
  char* pos = nullptr;
  for (char* pair = qel_container_next_token(field, &pos, RS[0]); pair;
       pair = qel_container_next_token(nullptr, &pos, RS[0])) {
    char* sep = strchr(pair, FS[0]);
    if (!sep) return false;
    *sep = '\0';
    if (!qel_container_unquote(pair) || !qel_container_unquote(sep + 1)) return false;
    pairs->emplace_back(pair, sep + 1);
  }
  return true;
}

bool parse_field(char* field, docker_field_kind kind, docker_record* out, int i) {
  if (!*field) return true;
  switch (kind) {
    case DOCKER_TEXT: return qel_container_unquote(field);
    case DOCKER_ITEMS: return split_items(field, &out->items[i]);
    case DOCKER_PAIRS: return split_pairs(field, &out->pairs[i]);
    default: return true;
  }
}

}  // namespace

bool docker_parse_record(char* record, const docker_field_kind* kinds, docker_record* out) {
  char* pos = nullptr;
  out->count = 0;
  for (int i = 0; i < DOCKER_RECORD_FIELDS; i++) {
    out->items[i].clear();
    out->pairs[i].clear();
    char* f = qel_container_next_token(i == 0 ? record : nullptr, &pos, US[0]);
    if (f) out->count = i + 1;
    out->field[i] = f ? f : (char*) "";
  }
  for (int i = 0; i < out->count; i++)
    if (!parse_field(out->field[i], kinds[i], out, i)) return false;
  return true;
}
