#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "dhcp/config/verdict.h"

namespace quilo {

// Boot-file slot of a client architecture (DHCP option 93). Slots 10 to 13 are
// the iPXE/gPXE variants of architectures 0, 6, 7 and 9; a client whose
// architecture is unknown (above 9) or absent is served from slot 0.
enum ArchSlot : int {
    kArchIntelX86Pc = 0,
    kArchNecPc98 = 1,
    kArchEfiItanium = 2,
    kArchDecAlpha = 3,
    kArchArcX86 = 4,
    kArchIntelLeanClient = 5,
    kArchEfiIa32 = 6,
    kArchEfiBc = 7,
    kArchEfiXscale = 8,
    kArchEfiX8664 = 9,
    kArchX86PcIpxe = 10,
    kArchEfiIa32Ipxe = 11,
    kArchEfiBcIpxe = 12,
    kArchEfiX8664Ipxe = 13,
};
inline constexpr int kArchSlotCount = 14;

// Name of an architecture value in log lines, quotes included ("\"EFI BC\"");
// "-" for a value above 9 or a negative one (option 93 missing).
const char* ArchLogName(int architecture);
// Slot serving a client: architecture (negative when absent) and iPXE flag.
int ArchSlotFor(int architecture, bool ipxe);
// Tag of a slot as written in a boot-file list: "0".."9", "0i", "6i", "7i", "9i".
const char* ArchSlotTag(int slot);

inline constexpr uint8_t kBootFileFromField = 0;  // built from the Boot File field
inline constexpr uint8_t kBootFileOption67 = 67;  // built from a DHCP option 67 entry
inline constexpr uint8_t kBootFileBcd252 = 252;   // built from the BCD overwrite
inline constexpr size_t kBootFileNameMax = 127;

struct BootFileSlot {
    uint8_t code = 0;    // kBootFileFromField, kBootFileOption67 or kBootFileBcd252
    uint8_t length = 0;  // name length; plus one (the zero) for code 0
    std::array<char, 129> name{};  // zero-terminated, zero-padded
    uint32_t size = 0;        // file size in 512-byte blocks, rounded up; 0 while unknown
    uint32_t declared = 0;    // 1 when the slot holds a name
    uint32_t fromDefault = 0; // 1 when copied from the list's default item
    uint32_t exists = 0;      // 1 when the file was found under the TFTP root

    std::string_view Name() const;
    bool operator==(const BootFileSlot&) const = default;
};

struct BootFileTable {
    std::array<BootFileSlot, kArchSlotCount> slots{};

    bool Empty() const;  // all slots all zero
    // The slot that serves a client of the given slot. An iPXE slot ("Ni")
    // the list did not name itself takes the name of slot N when N was named:
    // an iPXE ROM of a UEFI machine must get that architecture's program, not
    // the default item (a BIOS program it cannot run). The stored table stays
    // as parsed; only the choice at answer time follows this rule.
    const BootFileSlot& ForClient(int slot) const;
    void Clear() { *this = BootFileTable{}; }
    bool operator==(const BootFileTable&) const = default;
};

// Outcome of parseBootFileList.
enum class BootListResult : int {
    kOk = 0,
    kCollision = 1,     // an architecture declared twice
    kNameTooLong = 2,   // a name of 128 characters or more
    kInconsistent = 3,  // differs from the non-empty table passed in
};

// Parses a boot-file list ("name", "0?a|6?b", "67|...", "252|...") whose
// syntax was already checked. An all-zero table receives the result; a
// non-empty one is compared with it.
BootListResult parseBootFileList(std::string_view text, BootFileTable& table);

// The Boot File field: syntax, then parseBootFileList against the table (the
// option-67 table when an option entry begins "67|", otherwise an empty one).
Verdict validateBootFile(std::string_view text, BootFileTable& table);
// The BCD overwrite "252|...": the table is cleared before parsing.
Verdict validateOverwrite252(std::string_view text, BootFileTable& table);

// Boot-manager mode of the BINL add-on: "1", "2" or "3"; anything else reads as 1.
int BootManagerMode(std::string_view text);
// Boot File list that the BINL add-on serves in a mode.
std::string ComposeBootFileList(int mode);
// BCD overwrite list of a mode; empty for mode 1, which sends none.
std::string ComposeOverwrite252(int mode);

// Existence pass: for every declared slot of bootFiles, root and name joined
// as they stand; a found file sets exists and size, and the declared slot of
// the same index in option67 takes the same values.
void MarkExistingBootFiles(const std::string& root, BootFileTable& bootFiles, BootFileTable& option67);

}  // namespace quilo
