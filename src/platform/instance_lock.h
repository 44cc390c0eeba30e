#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace quilo {

// Makes the process the only running instance: an exclusive lock on
// "quilo.pid" in the run-time directory, holding the owner's process id.
class InstanceLock {
public:
    explicit InstanceLock(std::string directory);
    // True if this process now owns the lock. False when another instance
    // holds it, or when the lock file could not be opened or written: then
    // Error() gives the errno (0 means another instance holds it).
    bool Acquire();
    int Error() const { return error_; }
    // Process id of the instance that holds the lock, if one runs.
    std::optional<pid_t> RunningInstance() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
    int error_ = 0;
};

// Asks a running instance to stop the way closing its window would: a
// termination request, then after 100 ms and, if it still runs, 1000 ms more,
// a second one. Returns false when no instance runs.
bool KillRunningInstance(const InstanceLock& lock);

}  // namespace quilo
