// The event log: each report is one line appended to
// eventlog/Application.log under the system root (one write, so lines of
// several processes never mix) and a copy sent to syslog.
//
// Line: UTC time, source, type, event id, category, then the insertion
// strings, separated by tabs; tab, CR, LF and backslash inside a field are
// written as \t, \r, \n and \\.
#include "platform/plat_eventlog.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "platform/plat_root.h"

struct plat_event_source {
  int fd;
  std::string name;
};

plat_event_source_handle plat_event_source_register(const char* source) {
  if (!source || !*source) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  char path[4096];
  // The directory is made first so that O_CREAT can create the file inside it. The same buffer
  // then receives the file's full path, so only the second call's result reaches open.
  if (plat_root_make_dir(path, sizeof path, "eventlog") != 0 ||
      plat_root_path(path, sizeof path, "eventlog/Application.log") != 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return nullptr;
  }
  // O_APPEND moves every write to the current end of the file, which lets several processes share
  // it. O_CLOEXEC keeps the descriptor out of programs this process starts.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return nullptr;
  }
  // The source text is copied into the record's std::string, so the caller's string need not
  // outlive the handle.
  plat_event_source* src = new (std::nothrow) plat_event_source{fd, source};
  if (!src) {
    close(fd);
    plat_set_last_error(PLAT_ERROR_NOT_ENOUGH_MEMORY);
  }
  return src;
}

// Adds a leading tab, then the text with tab, CR, LF and backslash turned into two-character
// escapes, so one event never spans lines or shifts columns; a null text gives an empty field.
static void eventlog_append_field(std::string& line, const char* text) {
  line += '\t';
  for (const char* p = text ? text : ""; *p; p++) {
    switch (*p) {
      case '\t': line += "\\t"; break;
      case '\r': line += "\\r"; break;
      case '\n': line += "\\n"; break;
      case '\\': line += "\\\\"; break;
      default: line += *p;
    }
  }
}

// Any type outside the three known values is written as other.
static const char* eventlog_type_name(uint16_t type) {
  switch (type) {
    case PLAT_EVENTLOG_ERROR_TYPE: return "error";
    case PLAT_EVENTLOG_WARNING_TYPE: return "warning";
    case PLAT_EVENTLOG_INFORMATION_TYPE: return "information";
    default: return "other";
  }
}

static void eventlog_syslog(const plat_event_source* src, uint16_t type, uint32_t event_id,
                            uint16_t count, const char* const* strings) {
  // Error maps to LOG_ERR and warning to LOG_WARNING; information and every other type go to
  // LOG_INFO.
  int prio = type == PLAT_EVENTLOG_ERROR_TYPE     ? LOG_ERR
             : type == PLAT_EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                  : LOG_INFO;
  std::string text;
  // The insertion strings are joined with " : ", and a null entry counts as empty.
  for (uint16_t i = 0; i < count; i++) {
    if (i) text += " : ";
    text += strings[i] ? strings[i] : "";
  }
  syslog(LOG_USER | prio, "%s: event 0x%08X: %s", src->name.c_str(), event_id, text.c_str());
}

bool plat_event_source_report(plat_event_source_handle src, uint16_t type, uint16_t category,
                              uint32_t event_id, uint16_t count, const char* const* strings) {
  // A zero count may come with a null strings array; any other count needs the array.
  if (!src || (count && !strings)) {
    plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
    return false;
  }
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  // UTC time in year-month-dayThour:minute:secondZ form, twenty characters, well within the
  // buffer.
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char head[64];
  // The event id is written as 0x plus eight upper-case hex digits: 31 gives 0x0000001F.
  snprintf(head, sizeof head, "0x%08X", event_id);
  // The time opens the line with no tab before it; each later field brings its own leading tab.
  std::string line = stamp;
  eventlog_append_field(line, src->name.c_str());
  eventlog_append_field(line, eventlog_type_name(type));
  eventlog_append_field(line, head);
  eventlog_append_field(line, std::to_string(category).c_str());
  for (uint16_t i = 0; i < count; i++) eventlog_append_field(line, strings[i]);
  line += '\n';
  ssize_t n = write(src->fd, line.data(), line.size());
  // Syslog gets its copy whether or not the file write succeeded.
  eventlog_syslog(src, type, event_id, count, strings);
  // A write that returns fewer bytes than the line holds is reported as ENOSPC; a failed write
  // reports its own errno.
  if (n != (ssize_t)line.size()) {
    plat_set_last_error(plat_error_from_errno(n < 0 ? errno : ENOSPC));
    return false;
  }
  return true;
}

void plat_event_source_deregister(plat_event_source_handle src) {
  // A null handle is ignored.
  if (!src) return;
  close(src->fd);
  delete src;
}
