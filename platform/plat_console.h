// Whether the process has a console window: an interactive run, as opposed
// to a service or a background start. It decides the default log level and
// whether log lines also go to standard error.
#pragma once

// QX_CONSOLE=1 or QX_CONSOLE=0 in the environment decides outright (tests use
// it to run a process as a console or a service run on purpose). Otherwise
// the process has a console window unless the service manager started it,
// or started the process that started it (NOTIFY_SOCKET set): a terminal is
// not needed, a command run over ssh, by a script or in a pipe has one.
bool plat_console_present();
