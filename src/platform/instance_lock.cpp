/*
 * Keeps one instance per run-time directory with an advisory flock on a pid file. Acquire takes an
 * exclusive lock, writes its pid into the file and stores the descriptor in fd_, so the lock lasts
 * as long as the object. RunningInstance checks whether any open of the file holds the lock and
 * reads the pid written there. KillRunningInstance relies on it before sending any signal.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/event.h"

namespace quilo {

InstanceLock::InstanceLock(std::string directory) : path_(std::move(directory) + "/quilo.pid") {}

bool InstanceLock::Acquire() {
    error_ = 0;
    // A missing file is created, and a file left from an earlier run is reused.
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        error_ = errno;
        return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Only a lock held elsewhere means another instance runs.
        if (errno != EWOULDBLOCK) error_ = errno;
        return false;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first drops the tail of a longer pid from an earlier run, so "987\n" never
    // follows the leftovers of "12345\n".
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // A short pwrite need not set errno, and EIO keeps Error() nonzero so the failure is not
        // read as another instance holding the lock.
        error_ = errno ? errno : EIO;
        return false;
    }
    // The descriptor is stored only once the pid is fully written.
    fd_ = std::move(fd);
    return true;
}

std::optional<pid_t> InstanceLock::RunningInstance() const {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The lock is the proof of life; a stale file from a crashed run holds none.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return std::nullopt;
    }
    // One byte stays zero, so strtol stops inside the buffer, and the trailing newline ends the
    // number.
    char text[32] = {};
    ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    long pid = std::strtol(text, nullptr, 10);
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool KillRunningInstance(const InstanceLock& lock) {
    auto pid = lock.RunningInstance();
    if (!pid) return false;
    ::kill(*pid, SIGTERM);
    SleepMs(100);
    if (::kill(*pid, 0) == 0) {
        SleepMs(1000);
        if (::kill(*pid, 0) == 0) ::kill(*pid, SIGTERM);
    }
    return true;
}

}  // namespace quilo
