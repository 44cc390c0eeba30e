#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo::binl {

// One member as the archive's manifest lists it.
struct ComponentEntry {
    uint32_t crc = 0;
    uint64_t size = 0;
    std::string path;
};
// Reads a manifest ("<8 hex digits> <size> <path>" lines); none when a line
// does not read.
std::optional<std::vector<ComponentEntry>> ParseComponentManifest(std::string_view manifest);

// Restores every member of the boot components archive whose path begins
// with "BM" below the root to its shipped state (content, and a normal file).
// Members found on disk as shipped, by the manifest, are left alone, so an
// unchanged tree costs no unpacking and no client's download sees its file
// replaced; the others are written beside and renamed over what is there.
// Without a usable manifest every member is written. Fails with "BINL Err:
// ABORT, Couldn't create %s" ("BM components") when the archive cannot be
// read or a member cannot be written.
bool ExtractBootComponents(const std::string& root, std::span<const uint8_t> archive,
                           std::span<const uint8_t> manifest = {});

// The boot programs clients download, held open read-only from the end of the
// extraction until the service ends. Linux cannot forbid a replace the way a
// share mode does, but every writer of the tree writes beside and renames, so
// a held descriptor keeps a complete file for any transfer that has it open.
class HeldFiles {
public:
    // Opens the held programs in their order; on the first that cannot be
    // opened logs "BINL Err: ABORT, Couldn't access %s" and fails.
    bool Take(const std::string& root);
    void Release() { files_.clear(); }
    size_t Count() const { return files_.size(); }

private:
    std::vector<UniqueFd> files_;
};

// The held programs, relative to the root, in the order they are opened.
const std::vector<std::string>& HeldProgramPaths();

// Logs "BINL Warn: Unavailable Boot Manager %s" for each UEFI class whose
// Windows boot manager is missing.
void WarnUnavailableBootManagers(const std::string& root);

}  // namespace quilo::binl
