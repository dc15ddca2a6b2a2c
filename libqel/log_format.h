// Inside the logger only: the formatting of a line's text straight into the
// line buffer.
#pragma once
#include <cstdarg>
#include <cstdint>

// Formats fmt with ap into out as vsnprintf would, room (at least 2) bytes
// with the NUL; returns the characters written, at most room - 1. The
// conversions the library's lines use (%s %d %i %u %x %X %c %% with h, l,
// ll, z) are formatted here; the text from any other conversion on is left
// to vsnprintf.
uint32_t log_format(char* out, uint32_t room, const char* fmt, va_list ap);
