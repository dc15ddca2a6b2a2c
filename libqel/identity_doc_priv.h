// Shared between the identity document files.
#pragma once
#include "libqel/buffer.h"

// Appends text as it is.
void doc_text(qel_buffer* doc, const char* text);
// Appends text as a JSON string, quotes included.
void doc_string(qel_buffer* doc, const char* text);
// Appends the terminating NUL (counted in the length).
void doc_end(qel_buffer* buf);
