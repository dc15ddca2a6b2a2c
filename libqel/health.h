// Health reporting: one call logs an event and records it in the process's
// health record, which rides to the controller as the section
// "qel_health_update" while its status is not OK and is emptied after every
// packet that was sent successfully.
#pragma once
#include <cstdarg>
#include <cstdint>

namespace qel_health {
class status_update;
}

// Report types, as the item types of the record number them.
enum {
  QEL_HEALTH_ERROR = 1,
  QEL_HEALTH_WARNING = 2,
  QEL_HEALTH_INFO = 3,
};

enum { QEL_HEALTH_MAX_ITEMS = 100, QEL_HEALTH_TEXT_SIZE = 1024 };

// Logs the event (at the level the record's status gives after this report)
// and adds an item "<id> <text>[: <error text>]" to the record. The
// arguments are those of qel_log_write with the report type in place of the
// level: errnum is a Windows error code when is_syserr, else an errno.
void qel_health_report(const char* func, int type, const char* id, int errnum, bool is_syserr,
                       const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// Clears the record and sets its status to STATUS_OK.
void qel_health_reset();

// Form an item text in the module's static 1024-byte buffer (valid until the
// next call): at most 8 characters of id, a blank, the text, the error text;
// a text that fills the buffer ends in "..." without splitting a character.
const char* qel_health_format_v(const char* id, int errnum, bool is_syserr, const char* fmt,
                                va_list ap);
const char* qel_health_format(const char* id, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Appends an item; into a full record (100 items) the last item becomes the
// count of reports that did not fit.
void qel_health_add_item(int type, const char* text);

// The details of the newest item, or "" when the record holds none. The
// text is the record's own: copy it before the next report or reset.
const char* qel_health_last_item_text();

// The record itself, for the packet sender. Use it under the process lock.
qel_health::status_update* qel_health_record();
// True while the record's status is not STATUS_OK (takes the process lock).
bool qel_health_pending();
