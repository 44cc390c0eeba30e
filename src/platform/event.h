#pragma once
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/unique_fd.h"

namespace quilo {

// A waitable event built on eventfd so that it can be waited on together with
// sockets in one poll: the Linux stand-in for an event object combined with
// socket events.
class Event {
public:
    explicit Event(bool manualReset = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits until the event is signalled or the time-out passes; an automatic
    // reset event is cleared by a successful wait. Negative time-out: forever.
    bool Wait(int timeoutMs = -1);
    // True if signalled; clears an automatic-reset event like a wait would.
    bool Consume();
    int fd() const { return fd_.get(); }
    bool manualReset() const { return manual_; }

private:
    UniqueFd fd_;
    bool manual_;
};

// One thing to wait for: an event or a readable descriptor.
struct Waitable {
    Event* event = nullptr;
    int fd = -1;
    static Waitable Of(Event& e) { return Waitable{&e, -1}; }
    static Waitable Readable(int f) { return Waitable{nullptr, f}; }
};

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of the items is ready and returns the index of the first
// ready one (events are consumed when they are reported), kWaitTimeout after
// the time-out, kWaitFailed on a poll error. Negative time-out: forever.
int WaitForAny(std::span<const Waitable> items, int timeoutMs);
inline int WaitForAny(std::initializer_list<Waitable> items, int timeoutMs) {
    return WaitForAny(std::span<const Waitable>(items.begin(), items.size()), timeoutMs);
}

// Sleeps for the given number of milliseconds.
void SleepMs(int ms);

// Milliseconds on a monotonic clock.
int64_t MonotonicMs();

}  // namespace quilo
