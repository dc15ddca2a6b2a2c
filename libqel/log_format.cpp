// A small formatter for log lines: most lines are a fixed text with a few
// strings and integers, and vsnprintf's set-up costs more than the copies.
// What it does not know it hands to vsnprintf, so every output is the one
// vsnprintf gives.
#include "libqel/log_format.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

struct out_text {
  char* at;
  uint32_t length;
  uint32_t most;  // room - 1
};

void put(out_text* o, const char* text, size_t n) {
  size_t left = o->most - o->length;
  if (n > left) n = left;
  memcpy(o->at + o->length, text, n);
  o->length += (uint32_t)n;
}

void put_number(out_text* o, unsigned long long v, bool negative, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = digits[v % base];
    v /= base;
  } while (v);
  if (negative) *--p = '-';
  put(o, p, (size_t)(buf + sizeof buf - p));
}

enum length_mod { LEN_INT, LEN_SHORT, LEN_CHAR, LEN_LONG, LEN_LLONG, LEN_SIZE };

// The length modifier at *p, moved past.
length_mod take_length(const char** p) {
  switch (**p) {
    case 'h':
      if ((*p)[1] == 'h') return *p += 2, LEN_CHAR;
      return *p += 1, LEN_SHORT;
    case 'l':
      if ((*p)[1] == 'l') return *p += 2, LEN_LLONG;
      return *p += 1, LEN_LONG;
    case 'z':
      return *p += 1, LEN_SIZE;
    default:
      return LEN_INT;
  }
}

long long signed_arg(length_mod len, va_list* ap) {
  switch (len) {
    case LEN_LONG: return va_arg(*ap, long);
    case LEN_LLONG: return va_arg(*ap, long long);
    case LEN_SIZE: return (long long)va_arg(*ap, ptrdiff_t);
    case LEN_SHORT: return (short)va_arg(*ap, int);
    case LEN_CHAR: return (signed char)va_arg(*ap, int);
    default: return va_arg(*ap, int);
  }
}

unsigned long long unsigned_arg(length_mod len, va_list* ap) {
  switch (len) {
    case LEN_LONG: return va_arg(*ap, unsigned long);
    case LEN_LLONG: return va_arg(*ap, unsigned long long);
    case LEN_SIZE: return va_arg(*ap, size_t);
    case LEN_SHORT: return (unsigned short)va_arg(*ap, unsigned);
    case LEN_CHAR: return (unsigned char)va_arg(*ap, unsigned);
    default: return va_arg(*ap, unsigned);
  }
}

// Formats the conversion after the '%' at *p, moved past it; false (and *p
// unmoved) when it is one for vsnprintf.
bool put_conversion(out_text* o, const char** p, va_list* ap) {
  const char* q = *p + 1;
  length_mod len = take_length(&q);
  char c = *q;
  if (c == '%' && len == LEN_INT) {
    put(o, "%", 1);
  } else if ((c == 'd' || c == 'i')) {
    long long v = signed_arg(len, ap);
    put_number(o, v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, v < 0, 10, false);
  } else if (c == 'u' || c == 'x' || c == 'X') {
    put_number(o, unsigned_arg(len, ap), false, c == 'u' ? 10 : 16, c == 'X');
  } else if (c == 'c' && len == LEN_INT) {
    char ch = (char)va_arg(*ap, int);
    put(o, &ch, 1);
  } else if (c == 's' && len == LEN_INT) {
    const char* s = va_arg(*ap, const char*);
    if (!s) s = "(null)";
    put(o, s, strnlen(s, o->most - o->length));
  } else {
    return false;
  }
  *p = q + 1;
  return true;
}

uint32_t format_into(char* out, uint32_t room, const char* fmt, va_list* ap) {
  out_text o = {out, 0, room - 1};
  const char* p = fmt;
  while (*p && o.length < o.most) {
    const char* pct = strchrnul(p, '%');
    put(&o, p, (size_t)(pct - p));
    p = pct;
    if (!*p || o.length >= o.most) break;
    if (!put_conversion(&o, &p, ap)) {
      int n = vsnprintf(out + o.length, room - o.length, p, *ap);
      if (n > 0) o.length += (uint32_t)n < room - o.length ? (uint32_t)n : room - o.length - 1;
      out[o.length] = '\0';
      return o.length;
    }
  }
  out[o.length] = '\0';
  return o.length;
}

}  // namespace

uint32_t log_format(char* out, uint32_t room, const char* fmt, va_list ap) {
  va_list args;  // a copy, so that the helpers can take it by address on every ABI
  va_copy(args, ap);
  uint32_t length = format_into(out, room, fmt, &args);
  va_end(args);
  return length;
}
