#pragma once
#include <deque>
#include <mutex>
#include <optional>

namespace quilo {

// A FIFO between threads with a fixed room: at most capacity - 1 items wait,
// and a closed queue (capacity 0) takes nothing. Items travel as values, so a
// writer's record reaches the taker as it was built, never re-encoded.
template <typename T>
class BoundedQueue {
public:
    // Empties the queue and sets its room.
    void Open(int capacity) {
        std::lock_guard lock(mutex_);
        items_.clear();
        capacity_ = capacity;
    }
    // Opens the queue unless it is open already, keeping what waits in it.
    void Ensure(int capacity) {
        std::lock_guard lock(mutex_);
        if (capacity_ != 0) return;
        items_.clear();
        capacity_ = capacity;
    }
    void Close() { Open(0); }

    // False when the queue is full or closed.
    bool Post(T item) {
        std::lock_guard lock(mutex_);
        if (static_cast<int>(items_.size()) + 1 >= capacity_) return false;
        items_.push_back(std::move(item));
        return true;
    }
    std::optional<T> Take() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    int Count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(items_.size());
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    int capacity_ = 0;
};

}  // namespace quilo
