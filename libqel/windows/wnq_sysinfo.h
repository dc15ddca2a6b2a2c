// System queries of the Windows layer: the computer name, the
// operating-system description, the machine UUID and starting the WMI
// service.
#pragma once
#include <cstdint>

enum { WNQ_COMPUTER_NAME_SIZE = 256, WNQ_OS_INFO_SIZE = 512, WNQ_UUID_SIZE = 37 };

// 0 with the UTF-8 name in out (WNQ_COMPUTER_NAME_SIZE bytes), or the last
// Windows error with out empty.
uint32_t wnq_system_get_computer_name(char* out);
// "product; major.minor.build; release; architecture", computed once; NULL
// when the version cannot be read.
const char* wnq_system_get_os_version_info();
// The machine UUID from WMI in upper case, computed once; NULL when none.
const char* wnq_system_get_machine_uuid();
// Starts the WMI service ("winmgmt") and waits up to 60 s for it to run.
bool wnq_system_start_service();
