/*
 * Confines BINL's file work to the TFTP root: each operation first normalizes the relative path,
 * then gets a descriptor from the confined opens and acts on the final name with the *at calls. A
 * replacing write goes to a hidden ".<leaf>.quilo-part" file beside the target, which is then
 * renamed onto the name. kCreateMissing uses a rename that refuses to overwrite. So a racing
 * creator wins, and the write reports kKept.
 */
#include "binl/root_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/confined_open.h"

namespace quilo::binl {
namespace {

// Loops because write may take only part of the buffer. EINTR retries; a zero or negative count
// otherwise fails.
bool WriteAll(int fd, std::string_view content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// renameat2 with RENAME_NOREPLACE: the file appears whole, and only when
// nothing has that name. File systems without the flag get link and unlink,
// which keep both properties.
int RenameNoReplace(int dirFd, const char* from, const char* to) {
    // EINVAL or ENOSYS means the kernel or file system lacks the flag, and only then is the
    // fallback used. linkat fails with EEXIST when the name is taken, which keeps the no-replace
    // rule.
    if (::syscall(SYS_renameat2, dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(dirFd, from, dirFd, to, 0) != 0) return -1;
    ::unlinkat(dirFd, from, 0);
    return 0;
}

}  // namespace

// Backslashes become slashes, and leading or repeated separators are dropped, as is any trailing
// one. For example, "\\a\\\\b/" becomes "a/b" and "//" becomes "".
std::string NormalizeRelative(std::string_view relative) {
    std::string out;
    out.reserve(relative.size());
    for (char c : relative) {
        if (c == '\\') c = '/';
        if (c == '/' && (out.empty() || out.back() == '/')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string ShownPath(const std::string& root, std::string_view relative) {
    const std::string normal = NormalizeRelative(relative);
    if (normal.empty()) return root;
    return root + "/" + normal;
}

// Walks the path one prefix at a time: "a/b" creates "a", then "a/b". Each level is opened through
// the confined parent open, so a link planted at any level is not followed.
bool MakeDirectories(const std::string& root, std::string_view relative, std::string* reached) {
    const std::string path = NormalizeRelative(relative);
    size_t end = 0;
    while (end < path.size()) {
        // Searching from end + 1 skips the '/' at which the previous prefix ended.
        end = path.find('/', end + 1);
        if (end == std::string::npos) end = path.size();
        const std::string partial = path.substr(0, end);
        if (reached) *reached = ShownPath(root, partial);
        std::string leaf;
        UniqueFd parent = OpenParentBeneath(root, partial, leaf);
        if (!parent) return false;
        // EEXIST is accepted here, but the lstat below still requires a real directory, not a file
        // or a link.
        if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
        struct stat info {};
        if (::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

WriteResult WriteFile(const std::string& root, std::string_view relative, std::string_view content, WriteMode mode,
                      mode_t permissions) {
    std::string leaf;
    UniqueFd dir = OpenParentBeneath(root, NormalizeRelative(relative), leaf);
    if (!dir) return WriteResult::kFailed;
    struct stat existing {};
    // Checked before any temporary file is made, so an existing file is left untouched and costs
    // no write.
    if (mode == WriteMode::kCreateMissing && ::fstatat(dir.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // A directory by that name is no file to keep.
        if (!S_ISDIR(existing.st_mode)) return WriteResult::kKept;
        errno = EISDIR;
        return WriteResult::kFailed;
    }
    // A leftover of an interrupted write may hold the name; it is ours.
    const std::string part = "." + leaf + ".quilo-part";
    ::unlinkat(dir.get(), part.c_str(), 0);
    // O_EXCL with O_NOFOLLOW refuses any entry that reappeared after the unlink above, including a
    // link.
    UniqueFd fd(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!fd) return WriteResult::kFailed;
    // fchmod sets the exact bits, which the umask may have cut from the mode given to openat. The
    // descriptor is closed before the rename.
    const bool written = WriteAll(fd.get(), content) && ::fchmod(fd.get(), permissions) == 0;
    fd.reset();
    int renamed = -1;
    if (written) {
        renamed = mode == WriteMode::kReplace ? ::renameat(dir.get(), part.c_str(), dir.get(), leaf.c_str())
                                              : RenameNoReplace(dir.get(), part.c_str(), leaf.c_str());
    }
    if (renamed == 0) return WriteResult::kWritten;
    // Saved before unlinkat, which can overwrite errno.
    const int error = errno;
    ::unlinkat(dir.get(), part.c_str(), 0);
    // EEXIST from the no-replace rename means another writer created the name first.
    if (mode == WriteMode::kCreateMissing && error == EEXIST) return WriteResult::kKept;
    errno = error;
    return WriteResult::kFailed;
}

std::optional<std::string> ReadFile(const std::string& root, std::string_view relative, size_t maxSize) {
    struct stat info {};
    UniqueFd fd = OpenRegularBeneath(root, NormalizeRelative(relative), O_RDONLY, 0, &info);
    // The size is checked up front from the open's stat. It is checked again while reading, since
    // the file can grow meanwhile. An empty file yields an empty string.
    if (!fd || static_cast<uint64_t>(info.st_size) > maxSize) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        if (content.size() + static_cast<size_t>(n) > maxSize) return std::nullopt;
        content.append(buffer, static_cast<size_t>(n));
    }
}

std::optional<struct stat> StatEntry(const std::string& root, std::string_view relative) {
    std::string leaf;
    UniqueFd dir = OpenParentBeneath(root, NormalizeRelative(relative), leaf);
    struct stat info {};
    if (!dir || ::fstatat(dir.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info;
}

bool Exists(const std::string& root, std::string_view relative) { return StatEntry(root, relative).has_value(); }

bool RemoveFile(const std::string& root, std::string_view relative) {
    std::string leaf;
    UniqueFd dir = OpenParentBeneath(root, NormalizeRelative(relative), leaf);
    // A missing parent directory means the file is not there either, which counts as removed.
    if (!dir) return errno == ENOENT;
    return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0 || errno == ENOENT;
}

bool SetPermissions(const std::string& root, std::string_view relative, mode_t permissions) {
    std::string leaf;
    UniqueFd dir = OpenParentBeneath(root, NormalizeRelative(relative), leaf);
    struct stat info {};
    // fchmodat cannot refuse to follow a link; a link is simply left alone.
    if (!dir || ::fstatat(dir.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode))
        return false;
    return ::fchmodat(dir.get(), leaf.c_str(), permissions, 0) == 0;
}

bool MakeNormal(const std::string& root, std::string_view relative) {
    auto info = StatEntry(root, relative);
    if (!info) return false;
    if (!IsReadOnly(*info)) return true;
    // 07777 keeps only the permission bits. The other bits stay as they were, and owner write is
    // added.
    return SetPermissions(root, relative, (info->st_mode & 07777) | S_IWUSR);
}

}  // namespace quilo::binl
