#pragma once
#include <memory>
#include <mutex>

namespace quilo {

// Holds the current version of an immutable value that several threads read
// while one thread at a time replaces it. A reader gets its own reference and
// keeps a consistent version for as long as it holds it; a replacement never
// touches a version that is being read.
//
// Why a mutex rather than std::atomic<std::shared_ptr>: the standard library
// of this toolchain implements the latter with a lock bit that
// ThreadSanitizer cannot see, so every load would be reported as a race; a
// mutex held only for the pointer copy costs the same and is checked.
template <typename T>
class SnapshotCell {
public:
    SnapshotCell() = default;
    explicit SnapshotCell(std::shared_ptr<const T> value) : value_(std::move(value)) {}

    std::shared_ptr<const T> Load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void Store(std::shared_ptr<const T> value) { Exchange(std::move(value)); }
    // Stores a new version and hands back the previous one (released outside
    // the lock, so its destructor never runs under it).
    std::shared_ptr<const T> Exchange(std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);
        return value;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

}  // namespace quilo
