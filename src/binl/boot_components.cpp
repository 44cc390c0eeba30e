/*
 * Brings the "BM" tree below the TFTP root back to the shipped boot components and keeps the boot
 * programs open while they are served. ExtractBootComponents parses the manifest with
 * ParseComponentManifest and checks each "BM" entry on disk with AsShipped. It unpacks only the
 * stale members, or every member when no usable manifest exists. HeldFiles::Take then opens the
 * programs listed by HeldProgramPaths, and WarnUnavailableBootManagers reports UEFI classes whose
 * Windows boot manager file is absent.
 */
#include "binl/boot_components.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <set>

#include "archive/seven_zip.h"
#include "binl/boot_manager.h"
#include "binl/crc32.h"
#include "binl/root_files.h"
#include "core/log.h"
#include "platform/confined_open.h"
#include "regex/regex.h"

namespace quilo::binl {

namespace {

constexpr mode_t kShippedMode = 0644;

// Only manifest entries whose path starts with "BM" are compared with the disk; other entries
// never make the tree count as stale.
bool IsBootComponent(std::string_view path) { return path.size() >= 2 && path.substr(0, 2) == "BM"; }

// True when the file is a normal file holding exactly the member's bytes.
bool AsShipped(const std::string& root, const ComponentEntry& entry) {
    auto info = StatEntry(root, entry.path);
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode
    // must be exactly 0644. The size is checked before any bytes are read, so a file of the wrong
    // length is never read.
    if (!info || !S_ISREG(info->st_mode) || (info->st_mode & 07777) != kShippedMode ||
        static_cast<uint64_t>(info->st_size) != entry.size)
        return false;
    // Reading at most entry.size bytes and then requiring that exact count rejects a file that
    // shrank after the stat; only then is the CRC-32 compared.
    auto content = ReadFile(root, entry.path, entry.size);
    return content && content->size() == entry.size && Crc32Of(content->data(), content->size()) == entry.crc;
}

}  // namespace

std::optional<std::vector<ComponentEntry>> ParseComponentManifest(std::string_view manifest) {
    std::vector<ComponentEntry> entries;
    while (!manifest.empty()) {
        const size_t end = manifest.find('\n');
        std::string_view line = manifest.substr(0, end);
        // A last line without a trailing newline is consumed whole, which ends the loop.
        manifest.remove_prefix(end == std::string_view::npos ? manifest.size() : end + 1);
        if (line.empty()) continue;
        ComponentEntry entry;
        const char* first = line.data();
        const char* last = line.data() + line.size();
        // The CRC must be exactly 8 hex digits followed by a blank, for example "0a1b2c3d 512
        // BM/x". Nine digits would overflow uint32_t and fail, and fewer digits leave crc.ptr
        // short of first + 8.
        auto crc = std::from_chars(first, last, entry.crc, 16);
        if (crc.ec != std::errc() || crc.ptr != first + 8 || crc.ptr == last || *crc.ptr != ' ') return std::nullopt;
        auto size = std::from_chars(crc.ptr + 1, last, entry.size);
        if (size.ec != std::errc() || size.ptr == last || *size.ptr != ' ' || size.ptr + 1 == last) return std::nullopt;
        // The path is everything after the second blank, so it may itself contain blanks.
        entry.path.assign(size.ptr + 1, last);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool ExtractBootComponents(const std::string& root, std::span<const uint8_t> archive,
                           std::span<const uint8_t> manifest) {
    auto entries =
        ParseComponentManifest(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
    // A manifest that lists nothing cannot vouch for any file.
    if (entries && entries->empty()) entries.reset();
    std::set<std::string> stale;
    if (entries) {
        for (const ComponentEntry& entry : *entries)
            if (IsBootComponent(entry.path) && !AsShipped(root, entry)) stale.insert(entry.path);
        // Every listed "BM" file already matches, so the archive is not opened at all.
        if (stale.empty()) return true;
    }
    auto write = [&](const std::string& path, std::string_view content) {
        // With a manifest, only stale paths are written. A member the manifest does not list is
        // skipped as well.
        if (entries && !stale.count(path)) return true;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && !MakeDirectories(root, path.substr(0, slash))) return false;
        return WriteFile(root, path, content, WriteMode::kReplace, kShippedMode) == WriteResult::kWritten;
    };
    // Success is taken from a positive return of Read7zMembers. A failed write makes the callback
    // return false.
    if (Read7zMembers(archive, Regex("BM.*"), write) > 0) return true;
    LogLine(kLogEvent, "BINL Err: ABORT, Couldn't create %s", "BM components");
    return false;
}

// Built once on first use and returned by reference.
const std::vector<std::string>& HeldProgramPaths() {
    // pxechn.c32 is held where the BIOS chain loader stands; the EFI classes
    // have none (syslinux.efi cannot start another EFI program).
    static const std::vector<std::string> paths = {
        "BM/PXEQUILO/BIOS/pxequilo.0",    "BM/PXEQUILO/BIOS/vesamenu.c32",  "BM/PXEQUILO/BIOS/pxechn.c32",
        "BM/PXEQUILO/BIOS/memdisk",       "BM/PXEQUILO/BIOS/mboot.c32",     "BM/PXEQUILO/BIOS/chain.c32",
        "BM/PXEQUILO/EFI32/pxequilo.efi", "BM/PXEQUILO/EFI32/vesamenu.c32", "BM/PXEQUILO/EFI64/pxequilo.efi",
        "BM/PXEQUILO/EFI64/vesamenu.c32",
    };
    return paths;
}

// A failure leaves the descriptors opened so far in files_ until Release. A second call appends
// another set.
bool HeldFiles::Take(const std::string& root) {
    for (const std::string& path : HeldProgramPaths()) {
        UniqueFd fd = OpenRegularBeneath(root, path, O_RDONLY);
        if (!fd) {
            LogLine(kLogEvent, "BINL Err: ABORT, Couldn't access %s", ShownPath(root, path).c_str());
            return false;
        }
        files_.push_back(std::move(fd));
    }
    return true;
}

void WarnUnavailableBootManagers(const std::string& root) {
    // Only the two UEFI classes are checked; BIOS has no Windows boot manager path.
    for (BootClass uefiClass : {BootClass::kEfi32, BootClass::kEfi64}) {
        const std::string path = BootManagerPath(uefiClass);
        if (!Exists(root, path)) LogLine(kLogEvent, "BINL Warn: Unavailable Boot Manager %s", ShownPath(root, path).c_str());
    }
}

}  // namespace quilo::binl
