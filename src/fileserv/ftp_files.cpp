/*
 * Maps a client's path argument onto its user's root and performs file operations beneath it.
 * Resolution normalises the virtual path against the current directory, checks the combined
 * length, asks the path resolver for the real path and strips the root to get the relative form
 * the confined opens take. Each entry operation opens the parent folder beneath the root and acts
 * on the last name with an *at system call relative to that descriptor.
 */
#include "fileserv/ftp_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>

#include "fileserv/ftp_protocol.h"
#include "platform/confined_open.h"
#include "platform/path_resolver.h"

namespace quilo::fileserv {
namespace {

// The resolver answers with the root in front; the confined open wants the
// part below it.
std::optional<std::string> RelativeBelow(const std::string& root, const std::string& virtualPath) {
    auto full = ResolveBelowRoot(root, virtualPath, RootConfinement::Confined);
    if (!full) return std::nullopt;
    // A result that does not begin with the root string is refused, so the substr below never cuts
    // at a wrong offset.
    if (full->compare(0, root.size(), root) != 0) return std::nullopt;
    // Example: root "/srv/ftp" and full "/srv/ftp/pub/a.txt" give "/pub/a.txt", which the loop
    // turns into "pub/a.txt"; the root itself gives "".
    std::string relative = full->substr(root.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    return relative;
}

std::optional<std::string> VirtualWithin(const std::string& root, const std::string& currentDirectory,
                                         const std::optional<std::string>& argument) {
    auto virtualPath = FtpVirtualPath(currentDirectory, argument);
    if (!virtualPath) return std::nullopt;
    // The real path, root and virtual path, has the same 260-character bound.
    if (root.size() + virtualPath->size() > kFtpMaxPath) return std::nullopt;
    return virtualPath;
}

}  // namespace

std::optional<FtpPath> ResolveExisting(const std::string& root, const std::string& currentDirectory,
                                       const std::optional<std::string>& argument) {
    auto virtualPath = VirtualWithin(root, currentDirectory, argument);
    if (!virtualPath) return std::nullopt;
    auto relative = RelativeBelow(root, *virtualPath);
    if (!relative) return std::nullopt;
    return FtpPath{*virtualPath, *relative};
}

std::optional<FtpPath> ResolveForCreate(const std::string& root, const std::string& currentDirectory,
                                        const std::optional<std::string>& argument) {
    auto virtualPath = VirtualWithin(root, currentDirectory, argument);
    if (!virtualPath || *virtualPath == "/") return std::nullopt;
    // For "/pub/new.txt" the leaf is "new.txt" and the parent "/pub"; for "/a" the slash sits at 0
    // and the parent is "/".
    const size_t slash = virtualPath->rfind('/');
    const std::string leaf = virtualPath->substr(slash + 1);
    auto parent = RelativeBelow(root, slash == 0 ? std::string("/") : virtualPath->substr(0, slash));
    if (!parent || leaf.empty()) return std::nullopt;
    // A parent that is the root itself resolves to "", so the leaf stands alone with no leading
    // "/".
    return FtpPath{*virtualPath, parent->empty() ? leaf : *parent + "/" + leaf};
}

std::optional<struct stat> StatEntry(const std::string& root, const std::string& relative) {
    struct stat info {};
    // The root has no parent to open, so it is examined through its own descriptor.
    if (relative.empty()) {
        UniqueFd top = OpenRoot(root);
        if (!top || ::fstat(top.get(), &info) != 0) return std::nullopt;
        return info;
    }
    std::string leaf;
    UniqueFd parent = OpenParentBeneath(root, relative, leaf);
    if (!parent || ::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info;
}

std::optional<struct stat> StatBeneath(const std::string& root, const std::string& relative) {
    auto entry = StatEntry(root, relative);
    // Only a link needs the second step; any failure to open or examine its target reports the
    // entry as missing.
    if (!entry || !S_ISLNK(entry->st_mode)) return entry;
    UniqueFd target = OpenForMode(root, relative);
    struct stat info {};
    if (!target || ::fstat(target.get(), &info) != 0) return std::nullopt;
    return info;
}

bool RemoveEntry(const std::string& root, const std::string& relative, bool directory) {
    std::string leaf;
    UniqueFd parent = OpenParentBeneath(root, relative, leaf);
    // AT_REMOVEDIR removes only a folder and 0 only a non-folder; the wrong kind makes unlinkat
    // fail.
    return parent && ::unlinkat(parent.get(), leaf.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
}

bool MakeDirectory(const std::string& root, const std::string& relative) {
    std::string leaf;
    UniqueFd parent = OpenParentBeneath(root, relative, leaf);
    // The process umask still applies to 0755.
    return parent && ::mkdirat(parent.get(), leaf.c_str(), 0755) == 0;
}

bool RenameEntry(const std::string& root, const std::string& from, const std::string& to) {
    std::string fromLeaf, toLeaf;
    UniqueFd fromDir = OpenParentBeneath(root, from, fromLeaf);
    // The target's parent is opened only once the source's parent has opened.
    UniqueFd toDir = fromDir ? OpenParentBeneath(root, to, toLeaf) : UniqueFd();
    // A rename never replaced a file on the platform the service comes from;
    // a client that means to replace one deletes it first.
    return toDir &&
           ::renameat2(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str(), RENAME_NOREPLACE) == 0;
}

UniqueFd OpenForMode(const std::string& root, const std::string& relative) {
    // O_NOCTTY keeps a terminal device opened here from becoming the process's controlling
    // terminal.
    return OpenBeneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

}  // namespace quilo::fileserv
