// The version record of this executable: compiled into every program that
// links the platform library, so that version queries find it in the file.
#include "platform/plat_version.h"
#include "platform/plat_version_values.h"

namespace {

constexpr uint32_t pack(uint32_t high, uint32_t low) { return (high << 16) | (low & 0xFFFF); }

[[gnu::used, gnu::section(PLAT_VERSION_SECTION)]] const plat_version_record qx_version_record = {
    {'Q', 'X', 'V', 'E', 'R', '1', 0, 0},
    {PLAT_VS_FFI_SIGNATURE, 0x10000,
     pack(QX_FILE_VERSION_1, QX_FILE_VERSION_2), pack(QX_FILE_VERSION_3, QX_FILE_VERSION_4),
     pack(QX_PRODUCT_VERSION_1, QX_PRODUCT_VERSION_2),
     pack(QX_PRODUCT_VERSION_3, QX_PRODUCT_VERSION_4), 0x3F, 0, 0x40004, 1, 0, 0, 0}};

}  // namespace
