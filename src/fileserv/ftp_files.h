#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace quilo::fileserv {

// A client's path argument resolved below its user's root.
struct FtpPath {
    std::string virtualPath;  // normalised, "/" at the top
    std::string relative;     // below the root, for the confined open ("" = the root)
};

// A name that must exist: the normalised virtual path, then each component
// as written or, when missing, the first entry equal to it without regard to
// case. Nothing when the path is too long or would leave the root.
std::optional<FtpPath> ResolveExisting(const std::string& root, const std::string& currentDirectory,
                                       const std::optional<std::string>& argument);

// A name that creates (STOR, APPE, STOU, MKD, the RNTO target): the folders
// on the way are found as above, the last component stays exactly as
// written, so "README" never lands on an existing "readme". Nothing for the
// root itself.
std::optional<FtpPath> ResolveForCreate(const std::string& root, const std::string& currentDirectory,
                                        const std::optional<std::string>& argument);

// Status of the entry itself (a symbolic link is not followed), through the
// confined open of its parent.
std::optional<struct stat> StatEntry(const std::string& root, const std::string& relative);

// Status of what the path leads to inside the root: a symbolic link that
// stays inside counts as its target; one that leads out counts as missing.
std::optional<struct stat> StatBeneath(const std::string& root, const std::string& relative);

// Entry operations through the confined open of the parent folder; false
// (errno set) when they fail. A rename never replaces an existing target.
bool RemoveEntry(const std::string& root, const std::string& relative, bool directory);
bool MakeDirectory(const std::string& root, const std::string& relative);
bool RenameEntry(const std::string& root, const std::string& from, const std::string& to);

// Opens a file or folder for its stored mode (read-only, never blocking on a
// fifo, never following a last symbolic link out of the root).
UniqueFd OpenForMode(const std::string& root, const std::string& relative);

}  // namespace quilo::fileserv
