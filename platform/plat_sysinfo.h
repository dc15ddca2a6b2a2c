// The operating-system version, the native architecture and the computer
// name. Values come from uname, /etc/os-release and gethostname; the file
// sysinfo/system.conf under the system root overrides them (KEY=VALUE lines):
//   version=<major>.<minor>.<build>   csd=<service-pack text>
//   machine=<uname machine>           wow64=0 (no native-machine query)
//   hostname=<name>                   name_fail=<format>[,<format>...]
//   total_mem=<bytes>                 mem_fail=1 (the memory query fails)
//   processors=<count>
// and <root>/etc/os-release, when present, stands for /etc/os-release.
#pragma once
#include "platform/plat_types.h"

struct plat_os_version {
  uint32_t major, minor, build;
  char csd[128];
};
bool plat_sysinfo_get_version(plat_os_version* out);

// A value of HKLM "Software\Microsoft\Windows NT\CurrentVersion": the
// stand-in registry's value when stored there, else ProductName from
// PRETTY_NAME (or NAME) and DisplayVersion from VERSION_ID of os-release.
// *size is the capacity on entry and the size with NUL on success;
// PLAT_ERROR_MORE_DATA when it does not fit, PLAT_ERROR_FILE_NOT_FOUND when
// there is no such value.
#define PLAT_CURRENT_VERSION_KEY "Software\\Microsoft\\Windows NT\\CurrentVersion"
uint32_t plat_sysinfo_current_version_value(const char* name, char* out, uint32_t* size);

// The native machine (0x14C, 0x200, 0x8664, 0xAA64, or 0 when unknown);
// false when the query is not available (older systems).
bool plat_sysinfo_native_machine(uint16_t* machine);
// Processor architecture of the native system information: 0 x86, 6 ia64,
// 9 x64, 12 arm64, 0xFFFF unknown.
uint16_t plat_sysinfo_processor_architecture();

// Computer name formats.
enum : uint32_t {
  PLAT_COMPUTER_NAME_NETBIOS = 0,
  PLAT_COMPUTER_NAME_DNS_HOSTNAME = 1,
  PLAT_COMPUTER_NAME_PHYSICAL_NETBIOS = 4,
  PLAT_COMPUTER_NAME_PHYSICAL_DNS_HOSTNAME = 5,
};
// Copies the name (UTF-8) into out; *size is the capacity on entry and the
// length without NUL on success; PLAT_ERROR_MORE_DATA with the size needed
// when it does not fit. The DNS forms are the host name up to its first dot;
// the NetBIOS forms that in upper case, at most 15 characters.
uint32_t plat_sysinfo_computer_name(uint32_t format, char* out, uint32_t* size);

// Total physical memory in bytes (the memory-status query); false when it
// fails.
bool plat_sysinfo_total_memory(uint64_t* bytes);
// The number of logical processors (the system-information query).
uint32_t plat_sysinfo_processor_count();
