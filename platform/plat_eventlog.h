// The event log: one line per event in eventlog/Application.log under the
// system root, and a copy to syslog.
#pragma once
#include "platform/plat_types.h"

enum : uint16_t {
  PLAT_EVENTLOG_ERROR_TYPE = 1,
  PLAT_EVENTLOG_WARNING_TYPE = 2,
  PLAT_EVENTLOG_INFORMATION_TYPE = 4,
};

typedef struct plat_event_source* plat_event_source_handle;

// NULL on failure (plat_last_error tells why).
plat_event_source_handle plat_event_source_register(const char* source);
bool plat_event_source_report(plat_event_source_handle src, uint16_t type, uint16_t category,
                              uint32_t event_id, uint16_t count, const char* const* strings);
void plat_event_source_deregister(plat_event_source_handle src);
