// The process's health record: reports raise its status and add items; the
// packet sender attaches it while the status is not OK and resets it after
// each successful packet.
#include "libqel/health.h"

#include <cstdio>
#include <cstring>

#include "libqel/buffer.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"
#include "qel-proto/qel_health.piqi.pb.h"

// Keeps one lazily created status record for the whole process, plus a shared 1024-byte text
// buffer that item texts are formatted into. A report raises the record's status, logs the event
// and appends an item. Once the record holds 100 items, the last one is rewritten into a count of
// the reports that did not fit. The record is accessed under the process lock, and a reset returns
// it to an empty OK record.
static qel_health::status_update* g_record;
// Counts reports dropped since an item last fitted; it returns to 0 as soon as one fits again,
// such as after a reset empties the record.
static int g_skipped;
static char g_text[QEL_HEALTH_TEXT_SIZE];

// Created on first use; the status is a required field, so it is set at once.
qel_health::status_update* qel_health_record() {
  if (!g_record) {
    g_record = new qel_health::status_update();
    g_record->set_status(qel_health::STATUS_OK);
  }
  return g_record;
}

bool qel_health_pending() {
  qel_lock_process();
  bool pending = qel_health_record()->status() != qel_health::STATUS_OK;
  qel_unlock_process();
  return pending;
}

void qel_health_reset() {
  qel_lock_process();
  qel_health::status_update* rec = qel_health_record();
  // Clear also drops the status, so it is set back to OK at once to keep the required field
  // present.
  rec->Clear();
  rec->set_status(qel_health::STATUS_OK);
  qel_unlock_process();
}

// Appends to g_text at *used; the text is cut to the space left.
static void text_append_v(size_t* used, const char* fmt, va_list ap) {
  // A full buffer (used at 1023) takes nothing more, so later parts of a cut text are dropped.
  if (*used >= sizeof(g_text) - 1) return;
  // vsnprintf returns the length it wanted, not what fitted; when that exceeds the space left,
  // used stops at 1023. Example: used 1000, 24 bytes left and n 30 give used 1023.
  int n = vsnprintf(g_text + *used, sizeof(g_text) - *used, fmt, ap);
  if (n < 0) return;
  *used += (size_t) n < sizeof(g_text) - *used ? (size_t) n : sizeof(g_text) - 1 - *used;
}

static void text_append(size_t* used, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text_append_v(used, fmt, ap);
  va_end(ap);
}

// A text that filled the buffer ends in "...", placed so that no UTF-8
// character is split: back over continuation bytes, then over lead bytes.
static void text_mark_cut(size_t used) {
  // Only a text that reached 1023 bytes is marked. Example: with a three-byte character starting
  // at 1017, pos starts at 1020, the first loop backs to 1018 and the second to 1017, so "..." and
  // its terminator are written from 1017.
  if (sizeof(g_text) - used > 1) return;
  size_t pos = used - 3;
  while (pos > 0 && ((uint8_t) g_text[pos - 1] & 0xC0) == 0x80) pos--;
  while (pos > 0 && (uint8_t) g_text[pos - 1] >= 0xC0) pos--;
  memcpy(g_text + pos, "...", 4);
}

const char* qel_health_format_v(const char* id, int errnum, bool is_syserr, const char* fmt,
                                va_list ap) {
  size_t used = 0;
  // The id takes at most 8 characters and is followed by one blank; a NULL id leaves only the
  // blank.
  text_append(&used, "%.8s ", id ? id : "");
  text_append_v(&used, fmt, ap);
  // Error text is added only for a nonzero errnum, from the Windows table when is_syserr, else
  // from qel_strerror.
  if (errnum != 0)
    text_append(&used, ": %s",
                is_syserr ? wnq_system_strerror((uint32_t) errnum) : qel_strerror(errnum));
  text_mark_cut(used);
  return g_text;
}

const char* qel_health_format(const char* id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* text = qel_health_format_v(id, 0, false, fmt, ap);
  va_end(ap);
  return text;
}

void qel_health_add_item(int type, const char* text) {
  qel_lock_process();
  qel_health::status_update* rec = qel_health_record();
  // qel_health_report calls this with the process lock already held. Example: after a reset,
  // reports 1 to 100 become items 0 to 99; report 101 overwrites item 99 with "skipped 1 ...",
  // report 103 with "skipped 3 ...", and the 100th report's own text is gone.
  if (rec->item_size() < QEL_HEALTH_MAX_ITEMS) {
    g_skipped = 0;
    qel_health::status_update_item* item = rec->add_item();
    item->set_type((qel_health::status_update_item_type) type);
    item->set_details(text);
  } else {
    g_skipped++;
    qel_health::status_update_item* item = rec->mutable_item(QEL_HEALTH_MAX_ITEMS - 1);
    item->set_type(qel_health::INFO_UPDATE);
    item->set_details(
        qel_health_format("QEL00601", "skipped %d qel_health status updates", g_skipped));
  }
  qel_unlock_process();
}

const char* qel_health_last_item_text() {
  qel_lock_process();
  qel_health::status_update* rec = qel_health_record();
  // An empty record gives "" rather than reading item -1.
  const char* text = rec->item_size() ? rec->item(rec->item_size() - 1).details().c_str() : "";
  qel_unlock_process();
  return text;
}

static qel_health::status report_status(int type) {
  // Info and unknown types map to OK, so they never raise the record's status.
  if (type == QEL_HEALTH_ERROR) return qel_health::STATUS_ERROR;
  if (type == QEL_HEALTH_WARNING) return qel_health::STATUS_WARNING;
  return qel_health::STATUS_OK;
}

static int status_log_level(qel_health::status status) {
  if (status == qel_health::STATUS_WARNING) return QEL_LOG_WARNING;
  if (status == qel_health::STATUS_ERROR) return QEL_LOG_ERROR;
  return QEL_LOG_INFO;
}

void qel_health_report(const char* func, int type, const char* id, int errnum, bool is_syserr,
                       const char* fmt, ...) {
  qel_lock_process();
  qel_health::status_update* rec = qel_health_record();
  qel_health::status status = report_status(type);
  // The status only moves upward in the enum's order; a later warning leaves an ERROR record as it
  // is.
  if (rec->status() < status) rec->set_status(status);
  va_list ap, again;
  va_start(ap, fmt);
  // The argument list is consumed twice, by the log write and by the item formatting, so each gets
  // its own copy.
  va_copy(again, ap);
  // The level follows the record's status after this report, so an info report into an ERROR
  // record is logged at error level.
  qel_log_vwrite(func, status_log_level(rec->status()), id, errnum, is_syserr, fmt, ap);
  const char* text = qel_health_format_v(id, errnum, is_syserr, fmt, again);
  va_end(again);
  va_end(ap);
  // Any type besides error and warning is stored as an info item.
  int item_type = type == QEL_HEALTH_ERROR     ? QEL_HEALTH_ERROR
                  : type == QEL_HEALTH_WARNING ? QEL_HEALTH_WARNING
                                               : QEL_HEALTH_INFO;
  qel_health_add_item(item_type, text);
  qel_unlock_process();
}
