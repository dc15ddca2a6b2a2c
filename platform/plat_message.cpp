// Windows message tables: the system texts of the error codes the agent
// logs, a few NT status texts, and the executables' own event message.
#include "platform/plat_message.h"

#include <cstring>

// One entry of a message table. Each byte of text becomes one UTF-16 unit of the same value in
// plat_format_message, so a text that must read the same after widening has to be ASCII.
struct message {
  uint32_t code;
  const char* text;
};

// Codes are matched by exact equality, so a code not listed here is reported as not found rather
// than mapped to a near one. The order of entries is not relied on, though with a repeated code
// the first entry would win. A "%1" insert is returned as it stands, since plat_format_message
// fills in no inserts.
static const message k_system[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {24, "The program issued a command but the command length is incorrect.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {50, "The request is not supported.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {89, "The system cannot start another process at this time.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {193, "%1 is not a valid Win32 application.\r\n"},
    {203, "The system could not find the environment option that was entered.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {234, "More data is available.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could "
           "not read in, or write out, or flush, one of the files that contain the system's "
           "image of the registry.\r\n"},
    {1017, "The file is not a registry file.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for "
           "deletion.\r\n"},
    {1053, "The service did not respond to the start or control request in a timely "
           "fashion.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1058, "The service cannot be started, either because it is disabled or "
           "because it has no enabled devices associated with it.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1067, "The process terminated unexpectedly.\r\n"},
    {1114, "A dynamic link library (DLL) initialization routine failed.\r\n"},
    {1168, "Element not found.\r\n"},
    {1306, "Indicates two revision levels are incompatible.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {10038, "An operation was attempted on something that is not a socket.\r\n"},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer "
            "or some other network limit, or the buffer used to receive a datagram into was "
            "smaller than the datagram itself.\r\n"},
    {12002, "The operation timed out\r\n"},
    {12007, "The server name or address could not be resolved\r\n"},
    {12029, "A connection with the server could not be established\r\n"},
};

// Looked up only when PLAT_MESSAGES_NTDLL is asked for; a status code passed with the system table
// is not found.
static const message k_ntdll[] = {
    {0xC0000022u, "{Access Denied}\r\nA process has requested access to an object, but has "
                  "not been granted those access rights.\r\n"},
    {0xC0000034u, "Object Name not found.\r\n"},
};

// The executable's own event message; its "%1" and "%2" inserts come back unfilled, for the caller
// to place.
static const message k_executable[] = {
    {0xC0000001u, "Vantrel: %1 : %2\r\n"},
};

// A linear scan over n entries that returns the first text whose code matches, or nullptr when
// none does.
static const char* message_find(const message* table, size_t n, uint32_t code) {
  for (size_t i = 0; i < n; i++)
    if (table[i].code == code) return table[i].text;
  return nullptr;
}

// Each count is taken with sizeof, so an entry added to an array is found without any other
// change. A value outside the enum leaves the switch and gets nullptr.
static const char* message_lookup(plat_message_table table, uint32_t code) {
  switch (table) {
    case PLAT_MESSAGES_SYSTEM:
      return message_find(k_system, sizeof k_system / sizeof *k_system, code);
    case PLAT_MESSAGES_NTDLL:
      return message_find(k_ntdll, sizeof k_ntdll / sizeof *k_ntdll, code);
    case PLAT_MESSAGES_EXECUTABLE:
      return message_find(k_executable, sizeof k_executable / sizeof *k_executable, code);
  }
  return nullptr;
}

uint32_t plat_format_message(plat_message_table table, uint32_t code, char16_t* out,
                             uint32_t capacity) {
  const char* text = message_lookup(table, code);
  // An unknown code sets the last error and returns 0, with out left untouched.
  if (!text) {
    plat_set_last_error(317);  // ERROR_MR_MID_NOT_FOUND
    return 0;
  }
  size_t n = strlen(text);
  // The text needs n units plus the NUL. A 40-character text therefore needs a capacity of at
  // least 41, and a capacity of 40 fails with nothing written. A null out fails the same way, so
  // passing null gives no way to learn the length.
  if (!out || n + 1 > capacity) {
    plat_set_last_error(PLAT_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < n; i++) out[i] = (char16_t)(unsigned char)text[i];
  out[n] = u'\0';
  // Every listed text is non-empty, so a return of 0 always means failure with the last error set.
  return (uint32_t)n;
}
