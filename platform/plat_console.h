// Whether the process has a console window: an interactive run, as opposed
// to a service or a background start. It decides the default log level and
// whether log lines also go to standard error.
#pragma once

// QX_CONSOLE=1 or QX_CONSOLE=0 in the environment decides outright (tests use
// it to run a process as a console or a service run on purpose). Otherwise
// the process has a console window when it has a controlling terminal, also
// with all three standard streams redirected, and none when the service
// manager started it (NOTIFY_SOCKET set).
bool plat_console_present();
