/*
 * Implements Event on an eventfd counter: Set adds one, Reset reads the counter back to zero, and
 * readability under poll means signalled. The descriptor is nonblocking, so Consume on an
 * automatic-reset event reads and clears it in one step, while a manual-reset event is only polled
 * and stays set. WaitForAny polls events and plain descriptors together, restarts on EINTR and
 * keeps one deadline across rounds; Event::Wait is that call with a single item.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace quilo {

Event::Event(bool manualReset)
    : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), manual_(manualReset) {}

void Event::Set() {
    uint64_t one = 1;
    // A full counter still means "signalled", so a failed write changes nothing.
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void Event::Reset() {
    uint64_t value;
    // One read drains the whole counter; on a clear event the nonblocking read fails with EAGAIN
    // and nothing changes.
    [[maybe_unused]] auto n = ::read(fd_.get(), &value, sizeof value);
}

bool Event::Consume() {
    if (manual_) {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    uint64_t value;
    return ::read(fd_.get(), &value, sizeof value) == sizeof value;
}

bool Event::Wait(int timeoutMs) {
    Waitable self = Waitable::Of(*this);
    return WaitForAny(std::span<const Waitable>(&self, 1), timeoutMs) == 0;
}

static int RemainingMs(int64_t deadline) {
    int64_t left = deadline - MonotonicMs();
    return left < 0 ? 0 : static_cast<int>(left);
}

int WaitForAny(std::span<const Waitable> items, int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(items.size());
    for (const auto& item : items)
        fds.push_back(pollfd{item.event ? item.event->fd() : item.fd, POLLIN, 0});
    const int64_t deadline = timeoutMs < 0 ? 0 : MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = timeoutMs < 0 ? -1 : RemainingMs(deadline);
        int n = ::poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n == 0) return kWaitTimeout;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (!items[i].event) return static_cast<int>(i);
            // Another waiter may have consumed an automatic-reset event first.
            if (items[i].event->Consume()) return static_cast<int>(i);
        }
        // A ready event that another waiter consumed first sends the loop round again with only
        // the time that is left.
        if (timeoutMs >= 0 && RemainingMs(deadline) == 0) return kWaitTimeout;
    }
}

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quilo
