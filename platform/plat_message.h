// Windows message tables: the texts of the Windows error codes that the
// agent logs. Each text ends in "\r\n" as the system's own do.
#pragma once
#include "platform/plat_types.h"

enum plat_message_table {
  PLAT_MESSAGES_SYSTEM = 0,
  PLAT_MESSAGES_NTDLL = 1,
  PLAT_MESSAGES_EXECUTABLE = 2,
};

// Copies the text of code from the given table into out as UTF-16 and
// returns its length in units (without the NUL), or 0 when the table has no
// such message or the text does not fit.
uint32_t plat_format_message(plat_message_table table, uint32_t code, char16_t* out,
                             uint32_t capacity);
