// Version records of executables. Our build embeds one record in every
// executable (the ELF section ".qx_version", see version/plat_version_record.cpp);
// these functions read it back from a file, the way Windows reads a version
// resource: size query, whole read, then the fixed root block.
#pragma once
#include "platform/plat_types.h"

#define PLAT_VERSION_SECTION ".qx_version"
enum : uint32_t {
  PLAT_VS_FFI_SIGNATURE = 0xFEEF04BDu,
  PLAT_ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
};

// The fixed version information: product and file version as four 16-bit
// numbers each (most significant half first, high word first).
struct plat_fixed_version {
  uint32_t signature;  // PLAT_VS_FFI_SIGNATURE
  uint32_t struc_version;
  uint32_t file_version_ms, file_version_ls;
  uint32_t product_version_ms, product_version_ls;
  uint32_t file_flags_mask, file_flags, file_os, file_type, file_subtype;
  uint32_t file_date_ms, file_date_ls;
};

// What the section holds: a marker, then the fixed information.
struct plat_version_record {
  char marker[8];  // "QXVER1" padded with NULs
  plat_fixed_version fixed;
};

// Size of the file's version information; 0 with *error set when there is
// none: PLAT_ERROR_FILE_NOT_FOUND or _PATH_NOT_FOUND for a missing file,
// PLAT_ERROR_RESOURCE_TYPE_NOT_FOUND for a file without a record.
uint32_t plat_version_info_size(const char* path, uint32_t* error);
// Reads the version information (size bytes, as the size query gave).
bool plat_version_info_get(const char* path, uint32_t size, void* data);
// The root block ("\") of read information: the fixed part and its length.
bool plat_version_query_root(const void* info, uint32_t size, const void** block,
                             uint32_t* length);
