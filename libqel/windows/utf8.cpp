// Conversion of UTF-16 Windows text to UTF-8 over Boost.Locale's facet.
// Invalid units become U+FFFD, one per run of consecutive invalid units.
#include <boost/locale/utf8_codecvt.hpp>
#include <cwchar>

#include "libqel/windows/wnq_system.h"

typedef boost::locale::utf8_codecvt<char16_t> utf8_facet;
static utf8_facet* s_facet;

void qel_utf8_init() {
  if (!s_facet) s_facet = new utf8_facet(1);  // lives until the process ends
}

static bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

struct utf8_out {
  char* pos;
  char* end;
  char* last_replacement_end;
};

// Writes U+FFFD unless the previous replacement ended right here.
static bool write_replacement(utf8_out* o) {
  if (o->last_replacement_end == o->pos) return true;
  if (o->end - o->pos < 3) return false;
  *o->pos++ = (char)0xEF;
  *o->pos++ = (char)0xBF;
  *o->pos++ = (char)0xBD;
  o->last_replacement_end = o->pos;
  return true;
}

// Conversion passes over the whole input; false when the output is full.
static bool convert_passes(const char16_t* from, const char16_t* from_end, utf8_out* o) {
  std::mbstate_t state{};
  for (;;) {
    const char16_t* pass_start = from;
    const char16_t* from_next;
    char* to_next;
    auto r = s_facet->out(state, from, from_end, from_next, o->pos, o->end, to_next);
    from = from_next;
    o->pos = to_next;
    if ((r == std::codecvt_base::ok || r == std::codecvt_base::noconv) && from == from_end) {
      // A high surrogate at the very end is held in the state, never written.
      if (from > pass_start && is_high_surrogate(from[-1])) return write_replacement(o);
      return true;
    }
    if (r == std::codecvt_base::partial && o->end - o->pos < utf8_facet::max_encoding_length())
      return false;
    // The facet consumes a high surrogate into its state and reports the
    // error at the unit after it; that unit is valid input and is kept.
    bool held_surrogate = from > pass_start && is_high_surrogate(from[-1]);
    if (!write_replacement(o)) return false;
    state = std::mbstate_t{};
    if (from == from_end) return true;
    if (!held_surrogate) from++;
  }
}

uint32_t qel_utf8_from_wide(const char16_t* text, int32_t count, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  qel_utf8_init();
  const char16_t* end = text + (count > 0 ? count : 0);
  utf8_out o = {out, out + (capacity - 1), nullptr};
  bool ok;
  if (capacity - 1 == 0) {
    ok = text == end;
  } else {
    ok = convert_passes(text, end, &o);
    if (ok) {
      std::mbstate_t state{};
      char* to_next;
      auto r = s_facet->unshift(state, o.pos, o.end, to_next);
      ok = r == std::codecvt_base::ok || r == std::codecvt_base::noconv;
      if (ok) o.pos = to_next;
    }
  }
  *o.pos = '\0';
  return ok ? (uint32_t)(o.pos - out) + 1 : 0;
}
