/*
 * Switches the process from root to a named account while keeping only the chosen network
 * capabilities, and gives files and directories to that account beforehand. DropPrivileges looks
 * the account up, keeps the permitted set across the uid change, sets supplementary groups, then
 * the group ids, then the user ids. It then hands off to SetThreadCapabilities, which rebuilds the
 * calling thread's sets from Wanted and raises each capability as ambient. CapabilitySummary reads
 * the calling thread's sets back from /proc for display.
 */
#include "platform/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace quilo {

namespace {

// Call right after the failing call, before anything else can overwrite errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Both flags false give an empty list, which makes SetThreadCapabilities clear every set.
std::vector<cap_value_t> Wanted(const RetainedCapabilities& keep) {
    std::vector<cap_value_t> caps;
    if (keep.bindService) caps.push_back(CAP_NET_BIND_SERVICE);
    if (keep.raw) caps.push_back(CAP_NET_RAW);
    return caps;
}

// Permitted and effective hold exactly the wanted capabilities; inheritable
// too, since an ambient capability must be permitted and inheritable.
bool SetThreadCapabilities(const std::vector<cap_value_t>& caps, std::string& error) {
    // cap_init starts with every flag clear, so any capability left out of caps is dropped from
    // all three sets once applied.
    cap_t state = cap_init();
    if (!state) {
        error = Errno("cap_init");
        return false;
    }
    bool ok = true;
    if (!caps.empty()) {
        int n = static_cast<int>(caps.size());
        ok = cap_set_flag(state, CAP_PERMITTED, n, caps.data(), CAP_SET) == 0 &&
             cap_set_flag(state, CAP_EFFECTIVE, n, caps.data(), CAP_SET) == 0 &&
             cap_set_flag(state, CAP_INHERITABLE, n, caps.data(), CAP_SET) == 0;
    }
    // cap_set_proc changes only the calling thread, and runs only when every flag was set.
    if (ok && cap_set_proc(state) != 0) {
        error = Errno("cap_set_proc");
        ok = false;
    }
    cap_free(state);
    if (!ok) return false;
    // The raise succeeds only because the state applied above already holds each capability in
    // permitted and inheritable.
    for (cap_value_t cap : caps) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
            error = Errno("PR_CAP_AMBIENT_RAISE");
            return false;
        }
    }
    return true;
}

}  // namespace

bool LookUpAccount(const std::string& user, AccountIds& ids) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A nonzero return, or zero with found left null (no such user), both give false; an entry too
    // large for the 16 KiB buffer fails too.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    ids.uid = found->pw_uid;
    ids.gid = found->pw_gid;
    // A null home directory becomes an empty string.
    ids.home = found->pw_dir ? found->pw_dir : "";
    return true;
}

bool DropPrivileges(const std::string& user, const RetainedCapabilities& keep, std::string& error) {
    AccountIds ids;
    if (!LookUpAccount(user, ids)) {
        error = "no such user: " + user;
        return false;
    }
    const std::vector<cap_value_t> caps = Wanted(keep);
    // The real and effective uids must both match before the id changes are skipped.
    if (::geteuid() == ids.uid && ::getuid() == ids.uid) {
        // Already that user (started by a service manager that granted the
        // capabilities): only narrow them to what is needed.
        return SetThreadCapabilities(caps, error);
    }
    // Keep the permitted set across the change of uid, then narrow it.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        error = Errno("PR_SET_KEEPCAPS");
        return false;
    }
    // Group changes need CAP_SETGID, and the effective set empties once the uids leave 0, so
    // groups go before setresuid.
    if (::initgroups(user.c_str(), ids.gid) != 0) {
        error = Errno("initgroups");
        return false;
    }
    if (::setresgid(ids.gid, ids.gid, ids.gid) != 0) {
        error = Errno("setresgid");
        return false;
    }
    // Setting the saved uid as well leaves no id through which root could be taken back.
    if (::setresuid(ids.uid, ids.uid, ids.uid) != 0) {
        error = Errno("setresuid");
        return false;
    }
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    // The effective set was emptied by the uid change; this re-raises the retained capabilities
    // from the kept permitted set.
    return SetThreadCapabilities(caps, error);
}

bool HandOverFile(const std::string& path, const AccountIds& ids) {
    if (path.empty()) return false;
    // O_NOFOLLOW refuses a link as the last path part, O_NONBLOCK keeps a FIFO from blocking the
    // open, and O_APPEND with no truncation leaves existing content as it is.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0) return false;
    struct stat st{};
    // Every check reads the opened descriptor, so the file examined is the one chowned.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::fchown(fd, ids.uid, ids.gid) == 0;
    ::close(fd);
    return ok;
}

bool HandOverDirectory(const std::string& path, const AccountIds& ids) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    // Only a root-owned directory is handed over; one already owned by another account gives
    // false.
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == 0 && ::fchown(fd, ids.uid, ids.gid) == 0;
    ::close(fd);
    return ok;
}

std::string CapabilitySummary() {
    // thread-self is used because capability sets are per thread and can differ between threads.
    std::ifstream status("/proc/thread-self/status");
    std::string line, summary;
    while (std::getline(status, line)) {
        // Keeps CapInh, CapPrm, CapEff and CapAmb, and skips the bounding set.
        if (line.rfind("Cap", 0) == 0 && line.find("Bnd") == std::string::npos) {
            if (!summary.empty()) summary += ' ';
            for (char& c : line) {
                // "CapEff:\t0000" becomes "CapEff: 0000", so the lines join into one
                // space-separated summary.
                if (c == '\t') c = ' ';
            }
            summary += line;
        }
    }
    return summary;
}

}  // namespace quilo
