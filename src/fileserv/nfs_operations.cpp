/*
 * Implements the file operations behind NFS procedures on an NfsExport; each returns an NFS status
 * and takes paths relative to the export root. Every entry is reached through a parent descriptor
 * or an open that does not follow a link at its end. Data access goes through OpenRegular, so only
 * regular files are read, written or truncated. Where the export has a mode store, the client's
 * full mode word and link marks are kept there, and links are made as marked regular files that
 * hold their target. Removal and rename update the shared handle table only after the system call
 * succeeds.
 */
#include "fileserv/nfs_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/mode_store.h"

namespace quilo::fileserv {

namespace {

// The largest offset that off_t can hold.
constexpr uint64_t kMaxFileOffset = 0x7fffffffffffffffull;

// Reads errno right after the failing call, before anything else can change it.
uint32_t LastStatus() { return ErrnoStatus(errno); }

// A regular file opened without following a link and without blocking (a
// FIFO must not hang the server).
uint32_t OpenRegular(const NfsExport& exp, const std::string& path, int flags, UniqueFd& fd, struct stat& info) {
    fd = exp.Open(path, flags | O_NONBLOCK);
    // ELOOP: a link; ENXIO: a FIFO without a reader, opened for writing.
    if (!fd) return errno == ELOOP || errno == ENXIO ? kNfsErrInval : LastStatus();
    if (::fstat(fd.get(), &info) != 0) return LastStatus();
    // Folders are ISDIR; devices, sockets and other non-regular types are INVAL.
    if (S_ISDIR(info.st_mode)) return kNfsErrIsDir;
    if (!S_ISREG(info.st_mode)) return kNfsErrInval;
    return kNfsOk;
}

// Opens a file or folder to keep its mode word.
void StoreMode(const NfsExport& exp, const std::string& path, uint32_t mode) {
    // Without a mode store nothing is kept. The mode is masked to the permission and set-id/sticky
    // bits.
    if (!exp.ModeStore()) return;
    UniqueFd fd = exp.Open(path, O_RDONLY | O_NONBLOCK);
    if (fd) SetStoredMode(fd.get(), mode & 07777);
}

uint32_t NewEntryParent(const NfsExport& exp, const std::string& folder, const std::string& name, UniqueFd& parent,
                        std::string& path) {
    // Checks run in this order: read-only, name, full path length, then opening the folder that
    // will hold the entry.
    if (exp.ReadOnly()) return kNfsErrRofs;
    if (const uint32_t status = NameStatus(name, true)) return status;
    path = JoinPath(folder, name);
    // The limit is kMaxPathLength (4095) bytes of the joined relative path.
    if (path.size() > kMaxPathLength) return kNfsErrNameTooLong;
    std::string leaf;
    parent = exp.OpenParent(path, leaf);
    return parent ? kNfsOk : LastStatus();
}

}  // namespace

// Resolves "." and ".." as text: ("a/b", "..") gives "a", and ".." of the root "" is the root
// again.
std::string ListedPath(const std::string& folder, const std::string& name) {
    if (name == ".") return folder;
    if (name == "..") return ParentPath(folder);
    return JoinPath(folder, name);
}

uint32_t LookupName(const NfsExport& exp, const std::string& folder, const std::string& name, std::string& path) {
    struct stat info;
    // The folder must exist and be a folder; a link in its place counts as not a folder.
    if (!exp.Lstat(folder, info)) return LastStatus();
    if (!S_ISDIR(info.st_mode)) return kNfsErrNotDir;
    if (name == "." || name == "..") {
        path = ListedPath(folder, name);
        return kNfsOk;
    }
    if (const uint32_t status = NameStatus(name, false)) return status;
    path = JoinPath(folder, name);
    if (path.size() > kMaxPathLength) return kNfsErrNameTooLong;
    // The existence check of the joined path decides the result.
    return exp.CheckPath(path);
}

uint32_t SetAttributesOf(const NfsExport& exp, const std::string& path, const SetAttributes& set) {
    if (exp.ReadOnly()) return kNfsErrRofs;
    struct stat info;
    if (!exp.Lstat(path, info)) return LastStatus();
    // Size is handled first. Through OpenRegular, a size change on a folder is ISDIR, and on a
    // link or other type it is INVAL.
    if (set.size) {
        UniqueFd fd;
        struct stat regular;
        if (const uint32_t status = OpenRegular(exp, path, O_WRONLY, fd, regular)) return status;
        // Sizes above the largest off_t are FBIG.
        if (*set.size > kMaxFileOffset) return kNfsErrFBig;
        if (::ftruncate(fd.get(), static_cast<off_t>(*set.size)) != 0) return LastStatus();
    }
    if (set.mode) {
        // With a mode store, the word is stored and the host mode is left as it is. Without one,
        // the permission bits are applied with fchmodat, except on host links, which are skipped
        // without error.
        if (exp.ModeStore()) {
            StoreMode(exp, path, *set.mode);
        } else if (!S_ISLNK(info.st_mode)) {
            std::string leaf;
            UniqueFd parent = exp.OpenParent(path, leaf);
            // Any chmod failure, including a parent that cannot be opened, is reported as INVAL.
            if (!parent || ::fchmodat(parent.get(), leaf.c_str(), *set.mode & 07777, 0) != 0) return kNfsErrInval;
        }
    }
    // Keep leaves a time alone (UTIME_OMIT), ServerTime asks for the current time (UTIME_NOW), and
    // ClientTime uses the given value. For example, atime ServerTime with mtime Keep gives {NOW,
    // OMIT}.
    if (set.atime != SetAttributes::Time::Keep || set.mtime != SetAttributes::Time::Keep) {
        timespec times[2];
        auto pick = [](SetAttributes::Time how, const timespec& value) {
            if (how == SetAttributes::Time::ServerTime) return timespec{0, UTIME_NOW};
            if (how == SetAttributes::Time::ClientTime) return value;
            return timespec{0, UTIME_OMIT};
        };
        times[0] = pick(set.atime, set.atimeValue);
        times[1] = pick(set.mtime, set.mtimeValue);
        std::string leaf;
        UniqueFd parent = exp.OpenParent(path, leaf);
        // AT_SYMLINK_NOFOLLOW sets the times of a link itself.
        if (!parent || ::utimensat(parent.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return LastStatus();
    }
    return kNfsOk;
}

uint32_t ReadLinkText(const NfsExport& exp, const std::string& path, std::string& target) {
    struct stat info;
    if (!exp.Lstat(path, info)) return LastStatus();
    if (S_ISLNK(info.st_mode)) {
        std::string leaf;
        UniqueFd parent = exp.OpenParent(path, leaf);
        char buffer[kMaxLinkTarget + 1];
        // The buffer holds one byte more than kMaxLinkTarget. readlinkat truncates silently, so a
        // full 1025-byte result shows the target is longer than allowed.
        const ssize_t n = parent ? ::readlinkat(parent.get(), leaf.c_str(), buffer, sizeof buffer) : -1;
        if (n < 0) return LastStatus();
        if (static_cast<size_t>(n) > kMaxLinkTarget) return kNfsErrNameTooLong;
        target.assign(buffer, static_cast<size_t>(n));
        return kNfsOk;
    }
    // Otherwise the entry must be a regular file that the mode store marks as a link; its content
    // of 1 to 1024 bytes is the target.
    if (!S_ISREG(info.st_mode) || !exp.IsMarkedLink(path)) return kNfsErrInval;
    if (info.st_size < 1 || info.st_size > static_cast<off_t>(kMaxLinkTarget)) return kNfsErrInval;
    UniqueFd fd;
    // OpenRegular refreshes info from the opened file.
    if (const uint32_t status = OpenRegular(exp, path, O_RDONLY, fd, info)) return status;
    target.resize(static_cast<size_t>(info.st_size));
    const ssize_t n = ::pread(fd.get(), target.data(), target.size(), 0);
    if (n < 0) return kNfsErrAcces;
    // A short read shrinks the target to what was read.
    target.resize(static_cast<size_t>(n));
    return kNfsOk;
}

uint32_t ReadData(const NfsExport& exp, const std::string& path, uint64_t offset, uint32_t count, uint8_t* buffer,
                  uint32_t& done, bool& eof) {
    done = 0;
    eof = false;
    UniqueFd fd;
    struct stat info;
    if (const uint32_t status = OpenRegular(exp, path, O_RDONLY, fd, info)) return status;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // An offset at or past the end answers no data, with eof set.
    if (offset >= size) {
        eof = true;
        return kNfsOk;
    }
    // For size 100, offset 90 and count 32, wanted is 10 and eof ends up true.
    const uint64_t wanted = std::min<uint64_t>(count, size - offset);
    while (done < wanted) {
        const ssize_t n = ::pread(fd.get(), buffer + done, wanted - done, static_cast<off_t>(offset + done));
        // Interrupted reads are retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastStatus();
        // Reaching the end early stops the loop with what was read so far.
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    // eof is judged against the size seen when the file was opened.
    eof = offset + done >= size;
    return kNfsOk;
}

uint32_t WriteData(const NfsExport& exp, const std::string& path, uint64_t offset, const uint8_t* data,
                   uint32_t length, bool sync) {
    if (exp.ReadOnly()) return kNfsErrRofs;
    // Written so the sum cannot wrap: offset plus length must not exceed kMaxFileOffset.
    if (offset > kMaxFileOffset || length > kMaxFileOffset - offset) return kNfsErrFBig;
    UniqueFd fd;
    struct stat info;
    if (const uint32_t status = OpenRegular(exp, path, O_WRONLY, fd, info)) return status;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd.get(), data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes would never make progress, so it is reported as IO.
        if (n <= 0) return n < 0 ? LastStatus() : kNfsErrIo;
        done += static_cast<uint32_t>(n);
    }
    // Stable writes flush the data before answering.
    if (sync && ::fdatasync(fd.get()) != 0) return LastStatus();
    return kNfsOk;
}

uint32_t SyncFile(const NfsExport& exp, const std::string& path) {
    UniqueFd fd;
    struct stat info;
    if (const uint32_t status = OpenRegular(exp, path, O_RDONLY, fd, info)) return status;
    // Opened read-only, since fdatasync needs only a descriptor.
    return ::fdatasync(fd.get()) == 0 ? kNfsOk : LastStatus();
}

uint32_t CreateFile(const NfsExport& exp, const std::string& folder, const std::string& name, CreateMode how,
                    const SetAttributes& set, std::string& path) {
    UniqueFd parent;
    if (const uint32_t status = NewEntryParent(exp, folder, name, parent, path)) return status;
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // An existing file is never emptied by a create: GUARDED and EXCLUSIVE
    // answer EXIST, UNCHECKED keeps the content unless a size is given.
    if (how != CreateMode::Unchecked) flags |= O_EXCL;
    // The host file gets only the permission bits, 0644 when no mode is given. The full word,
    // including set-id and sticky, goes to the mode store.
    const mode_t hostMode = set.mode ? (*set.mode & 0777) : 0644;
    UniqueFd fd(::openat(parent.get(), name.c_str(), flags, hostMode));
    // O_NOFOLLOW fails with ELOOP when the name is a link, which is reported as EXIST.
    if (!fd) return errno == ELOOP ? kNfsErrExist : LastStatus();
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return LastStatus();
    // An existing non-regular entry, opened without blocking, is EXIST as well.
    if (!S_ISREG(info.st_mode)) return kNfsErrExist;
    // A size is applied only for UNCHECKED. The other modes use O_EXCL, so their file was just
    // made.
    if (how == CreateMode::Unchecked && set.size && ::ftruncate(fd.get(), static_cast<off_t>(*set.size)) != 0)
        return LastStatus();
    if (set.mode && exp.ModeStore()) SetStoredMode(fd.get(), *set.mode & 07777);
    return kNfsOk;
}

uint32_t MakeFolder(const NfsExport& exp, const std::string& folder, const std::string& name,
                    const SetAttributes& set, std::string& path) {
    UniqueFd parent;
    if (const uint32_t status = NewEntryParent(exp, folder, name, parent, path)) return status;
    // Folders default to 0755; the full mode word goes to the mode store after creation.
    const mode_t hostMode = set.mode ? (*set.mode & 0777) : 0755;
    if (::mkdirat(parent.get(), name.c_str(), hostMode) != 0) return LastStatus();
    if (set.mode) StoreMode(exp, path, *set.mode);
    return kNfsOk;
}

uint32_t MakeLink(const NfsExport& exp, const std::string& folder, const std::string& name, const std::string& target,
                  std::optional<uint32_t> mode, std::string& path) {
    UniqueFd parent;
    if (const uint32_t status = NewEntryParent(exp, folder, name, parent, path)) return status;
    // Links exist only as marked regular files, so an export without a mode store answers NOTSUPP.
    if (!exp.ModeStore()) return kNfsErrNotSupp;
    if (target.empty() || target.size() > kMaxLinkTarget || target.find('\0') != std::string::npos)
        return kNfsErrInval;
    // O_EXCL makes an existing name, link or not, fail instead of being overwritten.
    UniqueFd fd(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return LastStatus();
    const bool written = ::pwrite(fd.get(), target.data(), target.size(), 0) == static_cast<ssize_t>(target.size());
    // A short write or a failed mark removes the half-made file, so no unmarked file holding link
    // content is left. The default link mode is 0777.
    if (!written || !SetStoredModeAndLink(fd.get(), mode ? (*mode & 07777) : 0777, true)) {
        ::unlinkat(parent.get(), name.c_str(), 0);
        return kNfsErrIo;
    }
    return kNfsOk;
}

uint32_t RemoveEntry(const NfsExport& exp, const std::string& folder, const std::string& name, bool isFolder) {
    // Names are checked as existing names, so "." and ".." are ACCES.
    if (exp.ReadOnly()) return kNfsErrRofs;
    if (const uint32_t status = NameStatus(name, false)) return status;
    const std::string path = JoinPath(folder, name);
    std::string leaf;
    UniqueFd parent = exp.OpenParent(path, leaf);
    if (!parent) return LastStatus();
    // AT_REMOVEDIR removes only an empty folder, and a plain unlink of a folder fails.
    if (::unlinkat(parent.get(), leaf.c_str(), isFolder ? AT_REMOVEDIR : 0) != 0) return LastStatus();
    // Handles go stale only once the entry is actually gone.
    Handles().Remove(path);
    return kNfsOk;
}

uint32_t RenameEntry(const NfsExport& exp, const std::string& fromFolder, const std::string& fromName,
                     const std::string& toFolder, const std::string& toName) {
    if (exp.ReadOnly()) return kNfsErrRofs;
    if (const uint32_t status = NameStatus(fromName, false)) return status;
    // The new name is checked as for a create, so renaming onto "." or ".." is EXIST.
    if (const uint32_t status = NameStatus(toName, true)) return status;
    const std::string from = JoinPath(fromFolder, fromName);
    const std::string to = JoinPath(toFolder, toName);
    // Only the new path needs the length check, since the old one already exists.
    if (to.size() > kMaxPathLength) return kNfsErrNameTooLong;
    std::string fromLeaf, toLeaf;
    UniqueFd fromParent = exp.OpenParent(from, fromLeaf);
    UniqueFd toParent = exp.OpenParent(to, toLeaf);
    if (!fromParent || !toParent) return LastStatus();
    if (::renameat(fromParent.get(), fromLeaf.c_str(), toParent.get(), toLeaf.c_str()) != 0) return LastStatus();
    // After the move, the handle table gives the moved entries their new paths, so existing
    // handles follow them, and stales whatever stood at the target.
    Handles().Rename(from, to);
    return kNfsOk;
}

uint32_t ListFolder(const NfsExport& exp, const std::string& path, std::vector<std::string>& names) {
    UniqueFd fd = exp.Open(path, O_RDONLY | O_DIRECTORY);
    if (!fd) return errno == ENOTDIR ? kNfsErrNotDir : LastStatus();
    // On success fdopendir takes over the descriptor, hence the release. On failure fd still owns
    // the descriptor and closes it.
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return LastStatus();
    fd.release();
    // "." and ".." always come first, exactly once: the host's own entries for them are skipped,
    // and the rest follow in readdir order.
    names = {".", ".."};
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return kNfsOk;
}

}  // namespace quilo::fileserv
