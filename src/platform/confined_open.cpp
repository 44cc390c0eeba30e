/*
 * Opens paths strictly beneath a root directory. OpenBeneath first asks the kernel for openat2
 * with RESOLVE_BENEATH; when the kernel answers ENOSYS, or a test forces it, it uses WalkBeneath,
 * which opens one component at a time with O_NOFOLLOW and rejects "..". The two process-wide
 * switches are atomics, and once ENOSYS is seen the walk is used for the rest of the process. The
 * name-based wrappers open the root themselves and close it on return, adding the regular-file
 * check or the parent-and-leaf split.
 */
#include "platform/confined_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace quilo {

namespace {

// When true, OpenBeneath skips openat2 even where the kernel offers it.
std::atomic<bool> g_forceWalk{false};
// Cleared once the kernel says it has no openat2 (ENOSYS), so the walk is
// taken at once from then on.
std::atomic<bool> g_haveOpenat2{true};

// Splits on "/" and drops empty and "." parts, so "a//./b/" gives {"a","b"}; ".." is kept for
// callers to reject. Looping while start <= size also takes the part after the last "/".
std::vector<std::string> SplitComponents(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// Flags that only make sense on the last component of the walk.
int DirectoryWalkFlags() { return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC; }

int Openat2Beneath(int rootFd, const std::string& relative, int flags, mode_t mode) {
    size_t skip = relative.find_first_not_of('/');
    // Leading slashes are dropped because RESOLVE_BENEATH refuses absolute names; an empty or
    // all-slash name opens the root itself as ".".
    std::string path = skip == std::string::npos ? "." : relative.substr(skip);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode without a flag that creates.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // Up to eight tries; if all of them race, -1 is returned with errno left at EAGAIN.
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof(how));
        // EAGAIN: a rename elsewhere in the tree raced the lookup; asking
        // again is what the kernel expects of us.
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
    return -1;
}

// Without kernel containment, any ".." fails with EACCES before anything is opened, and each
// directory on the way is opened with O_NOFOLLOW so that a symbolic link stops the walk.
int WalkBeneath(int rootFd, const std::string& relative, int flags, mode_t mode) {
    std::vector<std::string> parts = SplitComponents(relative);
    for (const std::string& part : parts) {
        if (part == "..") {
            errno = EACCES;
            return -1;
        }
    }
    if (parts.empty()) return ::openat(rootFd, ".", flags | O_CLOEXEC, mode);
    // Moving each new descriptor into dir closes the previous one, so at most one intermediate
    // directory is open at a time; current starts at the caller's rootFd, which is not closed
    // here.
    UniqueFd dir;
    int current = rootFd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(current, parts[i].c_str(), DirectoryWalkFlags()));
        if (!next) return -1;
        dir = std::move(next);
        current = dir.get();
    }
    // The last component also gets O_NOFOLLOW; for "a/b/c", a and b are opened as directories and
    // c with the caller's flags.
    return ::openat(current, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

bool HaveOpenat2() { return g_haveOpenat2.load(); }
void ForceComponentWalk(bool force) { g_forceWalk.store(force); }

UniqueFd OpenRoot(const std::string& root) {
    return UniqueFd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd OpenBeneath(int rootFd, const std::string& relative, int flags, mode_t mode) {
    if (!g_forceWalk.load() && g_haveOpenat2.load()) {
        int fd = Openat2Beneath(rootFd, relative, flags, mode);
        // Success or any error other than ENOSYS is final; only ENOSYS switches the process over
        // to the walk and retries.
        if (fd >= 0 || errno != ENOSYS) return UniqueFd(fd);
        g_haveOpenat2.store(false);
    }
    return UniqueFd(WalkBeneath(rootFd, relative, flags, mode));
}

UniqueFd OpenBeneath(const std::string& root, const std::string& relative, int flags, mode_t mode) {
    UniqueFd rootFd = OpenRoot(root);
    if (!rootFd) return rootFd;
    return OpenBeneath(rootFd.get(), relative, flags, mode);
}

UniqueFd OpenRegularBeneath(const std::string& root, const std::string& relative, int flags, mode_t mode,
                            struct stat* info) {
    UniqueFd fd = OpenBeneath(root, relative, flags, mode);
    if (!fd) return fd;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return UniqueFd();
    }
    if (info) *info = st;
    return fd;
}

UniqueFd OpenParentBeneath(const std::string& root, const std::string& relative, std::string& leaf) {
    std::vector<std::string> parts = SplitComponents(relative);
    if (parts.empty() || parts.back() == "..") {
        errno = EINVAL;
        return UniqueFd();
    }
    leaf = parts.back();
    std::string parent;
    // Joins the parent back together: "/x//y/z" gives leaf "z" and parent "x/y"; a one-part name
    // gives parent "", which opens the root.
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
    return OpenBeneath(root, parent, O_RDONLY | O_DIRECTORY);
}

}  // namespace quilo
