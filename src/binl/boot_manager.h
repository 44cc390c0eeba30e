#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "binl/boot_tree.h"

namespace quilo::binl {

// "BM/MICROSOFT/<class>" of a UEFI class and its boot manager in it.
std::string MicrosoftClassDirectory(BootClass uefiClass);
std::string BootManagerPath(BootClass uefiClass);  // .../bootmgfw.efi

// What BINL needs to know of a boot manager file.
struct BootManagerInfo {
    bool exists = false;
    bool intact = false;    // a PE image that still carries resource 1 of type "MUI"
    bool readOnly = false;  // no owner write permission
    uint64_t version = 0;   // file version, 0 without a version resource
    mode_t permissions = 0;
};
BootManagerInfo InspectBootManager(const std::string& root, const std::string& relative);

// Keeps the Windows boot manager of a UEFI class in order: its pristine copy
// "bootmgfw.efi.org" follows newer intact releases, a lost copy is recovered
// from an intact boot manager, a damaged boot manager without a copy is
// removed, and in mode 3 (Secure Boot) the intact copy is put back in
// service. Returns true when the menus must be rebuilt (mode 2 with an
// intact boot manager in place).
bool MaintainBootManager(const std::string& root, BootClass uefiClass, int bootManagerMode);

}  // namespace quilo::binl
