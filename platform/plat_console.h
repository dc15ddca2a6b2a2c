// Whether the process has a console window: an interactive run, as opposed
// to a service or a background start. It decides the default log level and
// whether log lines also go to standard error.
#pragma once
#include <cstdint>

// QX_CONSOLE=1 or QX_CONSOLE=0 in the environment decides outright (tests use
// it to run a process as a console or a service run on purpose). Otherwise
// the process has a console window unless the service manager started it,
// or started the process that started it (NOTIFY_SOCKET set): a terminal is
// not needed, a command run over ssh, by a script or in a pipe has one.
bool plat_console_present();

// Whether standard error is the service manager's journal: systemd names the
// stream it connected to a service's standard error in JOURNAL_STREAM as
// "<device>:<inode>", and that stays in the environment of whatever the
// service starts, so it holds only while descriptor 2 is that stream.
bool plat_stderr_is_journal();
// The decision itself, for a value of JOURNAL_STREAM (NULL when unset) and
// the device and inode of descriptor 2: a well-formed value that names them.
bool plat_journal_stream_names(const char* value, uint64_t device, uint64_t inode);
