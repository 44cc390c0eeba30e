/*
 * Builds the boot-file tables that map a client's architecture slot to the program name sent to
 * it, parsing them from the boot-file list syntax. validateBootFile and validateOverwrite252 check
 * length and pattern first. parseBootFileList then fills a scratch table item by item, copies an
 * untagged default item into every slot left undeclared, and either stores the result in an
 * all-zero table or compares it with the one given. MarkExistingBootFiles later adds existence and
 * size from the TFTP root, so the comparison ignores those fields. When answering, ArchSlotFor
 * picks a slot from option 93 and the iPXE flag, and ForClient may redirect an iPXE slot to its
 * base slot.
 */
#include "dhcp/config/boot_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "dhcp/config/dhcp_messages.h"
#include "dhcp/config/patterns.h"
#include "dhcp/config/text_util.h"

namespace quilo {
namespace {

using dhcp_text_util::UpToNul;

// Indexed by architecture value 0-9, not by slot; the quotes are part of each log name.
constexpr const char* kArchNames[10] = {
    "\"Intel x86PC\"", "\"NEC/PC98\"", "\"EFI Itanium\"", "\"DEC Alpha\"", "\"Arc x86\"",
    "\"Intel Lean Client\"", "\"EFI IA32\"", "\"EFI BC\"", "\"EFI Xscale\"", "\"EFI x86-64\"",
};

// Indexed by slot, so slot 10 prints as "0i" and slot 13 as "9i".
constexpr const char* kSlotTags[kArchSlotCount] = {"0", "1", "2", "3", "4",  "5",  "6",
                                                   "7", "8", "9", "0i", "6i", "7i", "9i"};

// Slot of a tag ("7" or "7i"); the pattern has already limited the tags.
int SlotOfTag(std::string_view tag) {
    int arch = tag[0] - '0';
    // A tag such as "6i" maps to the iPXE slot; any "Ni" other than 0, 6 or 7 falls to the EFI
    // x86-64 iPXE slot.
    if (tag.size() < 2 || tag[1] != 'i') return arch;
    switch (arch) {
        case 0: return kArchX86PcIpxe;
        case 6: return kArchEfiIa32Ipxe;
        case 7: return kArchEfiBcIpxe;
        default: return kArchEfiX8664Ipxe;
    }
}

// Fills a slot with a name; false when the length rule refuses it.
bool FillSlot(BootFileSlot& slot, uint8_t code, std::string_view name, bool fromDefault) {
    // Names from the Boot File field count one extra byte. A 127-character name is refused with
    // code 0 but accepted with code 67 or 252.
    size_t length = name.size() + (code == kBootFileFromField ? 1 : 0);
    if (length > kBootFileNameMax) return false;
    // The slot is reset first, so the name array stays zero-padded after the copied characters.
    slot = BootFileSlot{};
    slot.code = code;
    slot.length = static_cast<uint8_t>(length);
    if (!name.empty()) std::memcpy(slot.name.data(), name.data(), name.size());
    slot.declared = 1;
    slot.fromDefault = fromDefault ? 1 : 0;
    return true;
}

// What parsing produces; size and exists are found later and do not take
// part in the comparison with an existing table.
bool SameParse(const BootFileTable& a, const BootFileTable& b) {
    for (int i = 0; i < kArchSlotCount; ++i) {
        const auto& x = a.slots[i];
        const auto& y = b.slots[i];
        if (x.code != y.code || x.length != y.length || x.name != y.name || x.declared != y.declared ||
            x.fromDefault != y.fromDefault)
            return false;
    }
    return true;
}

std::optional<uint64_t> FileSize(const std::string& path) {
    struct stat info {};
    // Only a regular file counts; a directory or a failed stat counts as absent.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

// The names are written with Windows separators; the TFTP root is a Linux
// directory, so both kinds of separator become "/".
std::string JoinRoot(const std::string& root, std::string_view name) {
    std::string path = root;
    std::string relative(name);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // A slash is added only when neither side supplies one. Example: "/srv/tftp" with "a.0" gives
    // "/srv/tftp/a.0".
    if (!path.empty() && path.back() != '/' && (relative.empty() || relative.front() != '/')) path += '/';
    // When both sides supply a slash, one is dropped. Example: "/srv/tftp/" with "\BM\x.0" becomes
    // "/srv/tftp/BM/x.0".
    if (!path.empty() && path.back() == '/' && !relative.empty() && relative.front() == '/') relative.erase(0, 1);
    return path + relative;
}

}  // namespace

const char* ArchLogName(int architecture) {
    if (architecture < 0 || architecture > 9) return "-";
    return kArchNames[architecture];
}

int ArchSlotFor(int architecture, bool ipxe) {
    // An absent or unknown architecture is served from slot 0 even for iPXE clients.
    if (architecture < 0 || architecture > 9) return kArchIntelX86Pc;
    if (ipxe) {
        switch (architecture) {
            case 0: return kArchX86PcIpxe;
            case 6: return kArchEfiIa32Ipxe;
            case 7: return kArchEfiBcIpxe;
            case 9: return kArchEfiX8664Ipxe;
            default: break;
        }
    }
    // For architectures other than 0, 6, 7 and 9 the iPXE flag makes no difference.
    return architecture;
}

const char* ArchSlotTag(int slot) { return slot >= 0 && slot < kArchSlotCount ? kSlotTags[slot] : ""; }

std::string_view BootFileSlot::Name() const {
    // Reads up to the first zero, or the whole array if it holds none.
    return {name.data(), strnlen(name.data(), name.size())};
}

bool BootFileTable::Empty() const { return *this == BootFileTable{}; }

const BootFileSlot& BootFileTable::ForClient(int slot) const {
    // An out-of-range slot is treated like an absent architecture, that is, slot 0.
    if (slot < 0 || slot >= kArchSlotCount) slot = kArchIntelX86Pc;
    // A slot filled from the default item does not count as named, so it cannot block the fallback
    // to the base slot.
    auto named = [](const BootFileSlot& s) { return s.declared && !s.fromDefault; };
    int base = -1;
    switch (slot) {
        case kArchX86PcIpxe: base = kArchIntelX86Pc; break;
        case kArchEfiIa32Ipxe: base = kArchEfiIa32; break;
        case kArchEfiBcIpxe: base = kArchEfiBc; break;
        case kArchEfiX8664Ipxe: base = kArchEfiX8664; break;
        default: return slots[slot];
    }
    // Example: for "pxe.0|6?a.efi", slot 11 holds the default copy and slot 6 is named, so an iPXE
    // IA32 client gets "a.efi".
    if (!named(slots[slot]) && named(slots[base])) return slots[base];
    return slots[slot];
}

BootListResult parseBootFileList(std::string_view text, BootFileTable& table) {
    text = UpToNul(text);
    uint8_t code = kBootFileFromField;
    // The prefix only sets the code stored in every slot. Without a prefix the list comes from the
    // Boot File field.
    if (text.starts_with("67|")) {
        code = kBootFileOption67;
        text.remove_prefix(3);
    } else if (text.starts_with("252|")) {
        code = kBootFileBcd252;
        text.remove_prefix(4);
    }
    // The result is built apart from the table, so an error return leaves the caller's table
    // untouched.
    BootFileTable work;
    std::optional<BootFileSlot> fallback;
    bool first = true;
    while (true) {
        auto bar = text.find('|');
        std::string_view item = text.substr(0, bar);
        auto question = item.find('?');
        if (question == std::string_view::npos) {
            // Only the first item may go without a tag: the default entry.
            if (!first) return BootListResult::kCollision;
            BootFileSlot slot;
            if (!FillSlot(slot, code, item, true)) return BootListResult::kNameTooLong;
            fallback = slot;
        } else {
            std::string_view tag = item.substr(0, question);
            // The pattern has already vetted the tag text. This guards SlotOfTag's digit
            // arithmetic against an item whose '?' starts the text.
            if (tag.empty() || tag[0] < '0' || tag[0] > '9') return BootListResult::kCollision;
            BootFileSlot& slot = work.slots[SlotOfTag(tag)];
            // Each architecture may be declared once per list. A second "6?" item is a collision
            // even when the names agree.
            if (slot.declared) return BootListResult::kCollision;
            if (!FillSlot(slot, code, item.substr(question + 1), false)) return BootListResult::kNameTooLong;
        }
        first = false;
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    // The default is applied after the loop, so it fills every slot the list left undeclared no
    // matter where the tagged items stand. Example: "pxe.0|6?a.efi" leaves 13 slots holding
    // "pxe.0" with fromDefault set.
    if (fallback)
        for (auto& slot : work.slots)
            if (!slot.declared) slot = *fallback;
    // An all-zero table means nothing was parsed before, so the result is stored; otherwise the
    // new parse must match it.
    if (table.Empty()) {
        table = work;
        return BootListResult::kOk;
    }
    return SameParse(table, work) ? BootListResult::kOk : BootListResult::kInconsistent;
}

Verdict validateBootFile(std::string_view text, BootFileTable& table) {
    text = UpToNul(text);
    // The total length and syntax are checked before parsing, so parseBootFileList can rely on the
    // pattern.
    if (text.size() > 511 || !dhcp_patterns::BootFileList().FullMatch(text))
        return Verdict::Refuse(dhcp_text::kBootFileFormat);
    switch (parseBootFileList(text, table)) {
        case BootListResult::kOk: return Verdict::Accept();
        case BootListResult::kCollision: return Verdict::Refuse(dhcp_text::kBootFileCollision);
        case BootListResult::kNameTooLong: return Verdict::Refuse(dhcp_text::kBootFileNameLength);
        case BootListResult::kInconsistent: return Verdict::Refuse(dhcp_text::kBootFileInconsistency);
    }
    // Reached only for a result value outside the four listed.
    return Verdict::Refuse(dhcp_text::kBootFileFormat);
}

Verdict validateOverwrite252(std::string_view text, BootFileTable& table) {
    text = UpToNul(text);
    // Allows the "252|" prefix plus 255 characters.
    if (text.size() > 4 + 255 || !dhcp_patterns::Overwrite252().FullMatch(text))
        return Verdict::Refuse(dhcp_text::kOverwriteFormat);
    BootFileTable parsed;
    switch (parseBootFileList(text, parsed)) {
        // The table is replaced only on success, so a refused overwrite keeps the previous one.
        case BootListResult::kOk: table = parsed; return Verdict::Accept();
        case BootListResult::kCollision: return Verdict::Refuse(dhcp_text::kOverwriteCollision);
        case BootListResult::kNameTooLong: return Verdict::Refuse(dhcp_text::kOverwriteNameLength);
        case BootListResult::kInconsistent: break;  // cannot happen: parsed was empty
    }
    return Verdict::Refuse(dhcp_text::kOverwriteFormat);
}

int BootManagerMode(std::string_view text) {
    text = UpToNul(text);
    // Only the exact texts "2" and "3" select those modes; "02" or " 2" read as mode 1.
    if (text == "2") return 2;
    if (text == "3") return 3;
    return 1;
}

std::string ComposeBootFileList(int mode) {
    // Modes 2 and 3 serve the Microsoft boot manager, and mode 1 serves the program's own EFI
    // loader.
    const char* efi = mode == 2 || mode == 3 ? "MICROSOFT" : "PXEQUILO";
    const char* program = mode == 2 || mode == 3 ? "bootmgfw.efi" : "pxequilo.efi";
    // The untagged first item is the BIOS default, which fills every architecture not tagged
    // below.
    std::string list = "\\BM\\PXEQUILO\\BIOS\\pxequilo.0";
    const std::pair<const char*, const char*> archs[] = {{"6", "EFI32"}, {"7", "EFI64"}, {"9", "EFI64"}};
    for (const auto& [tag, dir] : archs)
        list += std::string("|") + tag + "?\\BM\\" + efi + "\\" + dir + "\\" + program;
    return list;
}

std::string ComposeOverwrite252(int mode) {
    if (mode != 2 && mode != 3) return {};
    // The "252|" prefix makes parseBootFileList give every slot code 252.
    return "252|6?\\BM\\MICROSOFT\\EFI32\\bcd|7?\\BM\\MICROSOFT\\EFI64\\bcd|9?\\BM\\MICROSOFT\\EFI64\\bcd";
}

void MarkExistingBootFiles(const std::string& root, BootFileTable& bootFiles, BootFileTable& option67) {
    for (int i = 0; i < kArchSlotCount; ++i) {
        BootFileSlot& slot = bootFiles.slots[i];
        // Undeclared slots are never looked up, so their size and exists stay zero.
        if (!slot.declared) continue;
        auto size = FileSize(JoinRoot(root, slot.Name()));
        if (!size) continue;
        slot.exists = 1;
        // Rounds up to 512-byte blocks and caps at UINT32_MAX. Example: 1000 bytes gives (1000 +
        // 511) / 512 = 2 blocks.
        slot.size = static_cast<uint32_t>(std::min<uint64_t>((*size + 511) / 512, UINT32_MAX));
        BootFileSlot& twin = option67.slots[i];
        // Option-67 slots are never looked up themselves; they only copy from the Boot File slot
        // of the same index, and only when declared.
        if (twin.declared) {
            twin.exists = slot.exists;
            twin.size = slot.size;
        }
    }
}

}  // namespace quilo
