/*
 * Names the per-class directories of the boot-manager tree and creates directories with an
 * optional file inside. Builds the F1 help screen once, and keeps the 4-byte asset stamp in
 * astamp.dat. CheckStamp reads the stored stamp through ReadStoredStamp and rewrites it when it
 * differs.
 */
#include "binl/boot_tree.h"

#include "core/log.h"

namespace quilo::binl {

const char* BootClassName(BootClass bootClass) {
    switch (bootClass) {
        case BootClass::kBios: return "BIOS";
        case BootClass::kEfi32: return "EFI32";
        case BootClass::kEfi64: return "EFI64";
    }
    // Reached only for a value outside the enum; callers then build "BM/PXEQUILO/" with an empty
    // class name.
    return "";
}

std::string PxeClassDirectory(BootClass bootClass) { return std::string("BM/PXEQUILO/") + BootClassName(bootClass); }
std::string MenuDirectory(BootClass bootClass) { return PxeClassDirectory(bootClass) + "/pxequilo.cfg"; }

bool MakePathWithFile(const std::string& root, std::string_view directory, const char* name,
                      std::optional<std::string_view> text, WriteMode mode) {
    const std::string whole = ShownPath(root, directory);
    // One byte is added for the terminator, so a shown path of 259 characters passes and one of
    // 260 fails.
    if (whole.size() + 1 > kMaxPath) {
        LogLine(kLogEvent, "BINL Err: Creating %s", whole.c_str());
        return false;
    }
    std::string reached;
    // On failure, reached holds the deepest path the call got to, and that path is what gets
    // logged.
    if (!MakeDirectories(root, directory, &reached)) {
        LogLine(kLogEvent, "BINL Err: Creating %s", reached.c_str());
        return false;
    }
    // Without both a name and a text, only the directories are made.
    if (!name || !text) return true;
    const std::string file = NormalizeRelative(directory) + "/" + name;
    // Any result other than kFailed counts, so kCreateMissing meeting an existing file still
    // succeeds.
    if (WriteFile(root, file, *text, mode) != WriteResult::kFailed) return true;
    LogLine(kLogEvent, "BINL Err: Creating %s", ShownPath(root, file).c_str());
    return false;
}

const std::string& F1FileBytes() {
    // The lambda runs once, on the first call, and every later call returns the same string.
    static const std::string bytes = [] {
        const std::string crlf = "\r\n";
        std::string f1 = "\x19\x0C";
        // The literals are split after "\x0F" because a hex escape takes every hex digit that
        // follows. "\x0F09" would otherwise be read as one escape instead of 0x0F, '0', '9'.
        f1 += "\x0F" "09" "F1" + std::string(13, ' ') + "\x0F" "0f" "Welcome to Quilo multi-OS PXE Boot/Install Menu !" +
              "\x0F" "07" + std::string(14, ' ') + crlf;
        f1 += crlf;
        f1 += "This menu is automatically generated and maintained by \x0F" "0e" "Quilo\x0F" "07" " PXE server." + crlf;
        f1 += "It allows the network boot/install of several Windows/Linux OSs and tools." + crlf;
        f1 += "It can be easily customized to meet your production requirements." + crlf;
        f1 += crlf + crlf;
        f1 += std::string("More information at \x0F" "0f") + kF1WebAddress + "\x0F" "07" + crlf;
        for (int i = 0; i < 11; ++i) f1 += crlf;
        f1 += "  Press ESC to return to the boot/install menu";
        return f1;
    }();
    return bytes;
}

std::optional<uint32_t> ReadStoredStamp(const std::string& root) {
    // Up to 4096 bytes are read, but only the first 4 form the stamp.
    auto content = ReadFile(root, kStampFile, 4096);
    if (!content || content->size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const uint8_t*>(content->data());
    // The bytes are assembled little-endian, so 01 02 03 04 gives 0x04030201.
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

bool CheckStamp(const std::string& root, uint32_t stamp) {
    // A missing stamp compares unequal, so it is written and reported as stale.
    if (ReadStoredStamp(root) == stamp) return false;
    const char bytes[4] = {static_cast<char>(stamp), static_cast<char>(stamp >> 8), static_cast<char>(stamp >> 16),
                           static_cast<char>(stamp >> 24)};
    // A failed write is only logged; the call still returns true, so the menus are rebuilt anyway.
    if (WriteFile(root, kStampFile, std::string_view(bytes, 4), WriteMode::kReplace) == WriteResult::kFailed)
        LogLine(kLogEvent, "BINL Err: Writing to %s", ShownPath(root, kStampFile).c_str());
    return true;
}

}  // namespace quilo::binl
