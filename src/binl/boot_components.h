#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo::binl {

// Writes every member of the boot components archive whose path begins with
// "BM" below the root, replacing what is there (each written beside and
// renamed). Fails with "BINL Err: ABORT, Couldn't create %s" ("BM
// components") when the archive cannot be read or a member cannot be written.
bool ExtractBootComponents(const std::string& root, std::span<const uint8_t> archive);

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
