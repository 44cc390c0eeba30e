/*
 * Maps paths relative to the export root onto descriptor-based system calls. OpenParent opens the
 * folder that holds a path, beneath the root descriptor, and returns the last component. Open,
 * Lstat, IsMarkedLink and Attributes then act on that folder plus leaf with link-following turned
 * off. AttributesOf turns an lstat result into NFS attributes, consulting the mode store when the
 * root supports it and taking the fileid from the shared handle table. Free helpers join and split
 * paths, vet client names and map errno values to NFS statuses.
 */
#include "fileserv/nfs_export.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "platform/confined_open.h"
#include "platform/mode_store.h"

namespace quilo::fileserv {

// ("", "a") gives "a"; ("a", "b") gives "a/b".
std::string JoinPath(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

// "a/b/c" gives "a/b"; "a" gives "".
std::string ParentPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

uint32_t NameStatus(std::string_view name, bool creating) {
    // Checked before the other rules, so creating "." or ".." answers EXIST rather than ACCES.
    if (name == "." || name == "..") return creating ? kNfsErrExist : kNfsErrAcces;
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return kNfsErrAcces;
    // Counts bytes: a 256-byte name is NAMETOOLONG.
    if (name.size() > kMaxNameLength) return kNfsErrNameTooLong;
    return kNfsOk;
}

uint32_t ErrnoStatus(int error) {
    // Any errno not listed, EINTR included, becomes IO.
    switch (error) {
        case ENOENT: return kNfsErrNoEnt;
        case EEXIST: return kNfsErrExist;
        case ENOTDIR: return kNfsErrNotDir;
        case EISDIR: return kNfsErrIsDir;
        case EACCES:
        case EPERM: return kNfsErrAcces;
        case ENOSPC: return kNfsErrNoSpc;
        case EDQUOT: return kNfsErrDQuot;
        case ENOTEMPTY: return kNfsErrNotEmpty;
        case ENAMETOOLONG: return kNfsErrNameTooLong;
        case EROFS: return kNfsErrRofs;
        case EFBIG: return kNfsErrFBig;
        case EXDEV: return kNfsErrXdev;
        default: return kNfsErrIo;
    }
}

NfsExport::NfsExport(const std::string& root, uint32_t uid, uint32_t gid, bool readOnly)
    : root_(OpenRoot(root)), uid_(uid), gid_(gid), readOnly_(readOnly) {
    // The mode store is probed only when the root opened. Otherwise Valid is false and modeStore_
    // stays false.
    if (root_) modeStore_ = RootSupportsModeStore(root);
}

UniqueFd NfsExport::OpenParent(const std::string& path, std::string& leaf) const {
    // For the root itself this returns a duplicate of the root descriptor with leaf ".", so
    // fstatat and openat on the pair reach the root. The caller owns the duplicate, and root_
    // stays open.
    if (path.empty()) {
        leaf = ".";
        return UniqueFd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    }
    const size_t slash = path.rfind('/');
    // "a/b/c" gives leaf "c" and folder "a/b", which is opened through OpenBeneath from the root
    // descriptor. "a" gives leaf "a" in a duplicate of the root.
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (folder.empty()) return UniqueFd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    return OpenBeneath(root_.get(), folder, O_RDONLY | O_DIRECTORY);
}

UniqueFd NfsExport::Open(const std::string& path, int flags, mode_t mode) const {
    std::string leaf;
    UniqueFd parent = OpenParent(path, leaf);
    if (!parent) return parent;
    // O_NOFOLLOW makes a link at the leaf fail with ELOOP. When the parent cannot be opened, the
    // invalid parent is returned and errno is left from that failure.
    return UniqueFd(::openat(parent.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool NfsExport::Lstat(const std::string& path, struct stat& info) const {
    std::string leaf;
    UniqueFd parent = OpenParent(path, leaf);
    // AT_SYMLINK_NOFOLLOW reports a link itself, not its target.
    return parent && ::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

uint32_t NfsExport::CheckPath(const std::string& path) const {
    struct stat info;
    // The errno of the failing call is mapped through ErrnoStatus, so a missing entry gives NOENT
    // and other failures give their own status.
    return Lstat(path, info) ? kNfsOk : ErrnoStatus(errno);
}

bool NfsExport::IsMarkedLink(const std::string& path) const {
    if (!modeStore_) return false;
    UniqueFd fd = Open(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    struct stat info;
    // The type is checked on the opened descriptor, so the entry tested is the same one whose
    // stored word is read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto stored = ReadStoredMode(fd.get());
    return stored && stored->link;
}

std::optional<NfsAttributes> NfsExport::Attributes(const std::string& path) const {
    struct stat info;
    if (!Lstat(path, info)) return std::nullopt;
    return AttributesOf(path, info);
}

std::optional<NfsAttributes> NfsExport::AttributesOf(const std::string& path, const struct stat& info) const {
    NfsAttributes a;
    std::optional<StoredMode> stored;
    // Only regular files and folders are opened for their word: opening a
    // device or a FIFO may act on it.
    if (modeStore_ && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        UniqueFd fd = Open(path, O_RDONLY | O_NONBLOCK);
        if (fd) stored = ReadStoredMode(fd.get());
    }
    switch (info.st_mode & S_IFMT) {
        // A regular file whose stored word carries the link flag is reported as a link.
        case S_IFREG: a.type = stored && stored->link ? kTypeLnk : kTypeReg; break;
        case S_IFDIR: a.type = kTypeDir; break;
        case S_IFBLK: a.type = kTypeBlk; break;
        case S_IFCHR: a.type = kTypeChr; break;
        case S_IFLNK: a.type = kTypeLnk; break;
        case S_IFSOCK: a.type = kTypeSock; break;
        case S_IFIFO: a.type = kTypeFifo; break;
        default: a.type = kTypeReg; break;
    }
    a.mode = ShownMode(stored, info.st_mode);
    // Host links always show 0777.
    if (S_ISLNK(info.st_mode)) a.mode = 0777;
    a.nlink = static_cast<uint32_t>(info.st_nlink);
    a.uid = uid_;
    a.gid = gid_;
    a.size = static_cast<uint64_t>(info.st_size);
    // st_blocks counts 512-byte units, so 8 blocks report 4096 bytes used.
    a.used = static_cast<uint64_t>(info.st_blocks) * 512;
    if (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)) {
        a.rdevMajor = major(info.st_rdev);
        a.rdevMinor = minor(info.st_rdev);
    }
    // Asking for a fileid creates a handle-table entry for a path that has none.
    a.fileid = Handles().GetId(path);
    a.atime = info.st_atim;
    a.mtime = info.st_mtim;
    a.ctime = info.st_ctim;
    return a;
}

}  // namespace quilo::fileserv
