/*
 * Starts a thread and records its end in a Completion shared by the handle and the thread, so
 * callers can wait with a deadline on its condition variable. The destructor joins only a thread
 * that has ended, and detaches otherwise.
 */
#include "platform/service_thread.h"

#include <chrono>

#include "platform/event.h"

namespace quilo {

std::unique_ptr<ServiceThread> ServiceThread::Start(std::function<void()> entry) {
    std::unique_ptr<ServiceThread> self(new ServiceThread);
    self->completion_ = std::make_shared<Completion>();
    auto completion = self->completion_;
    try {
        // The lambda holds its own copy of the shared pointer, so the Completion outlives a
        // detached handle.
        self->thread_ = std::thread([completion, entry = std::move(entry)] {
            entry();
            std::lock_guard lock(completion->mutex);
            completion->done = true;
            completion->cv.notify_all();
        });
    } catch (const std::system_error&) {
        // Failure to create the thread gives a null handle.
        return nullptr;
    }
    return self;
}

ServiceThread::~ServiceThread() {
    if (!thread_.joinable()) return;
    // Joining its own thread would deadlock, so a handle destroyed on that thread detaches.
    if (thread_.get_id() == std::this_thread::get_id() || !Ended()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

bool ServiceThread::WaitUntil(int64_t deadlineMs) {
    std::unique_lock lock(completion_->mutex);
    int64_t left = deadlineMs - MonotonicMs();
    // A passed deadline waits zero and only checks the flag.
    if (left < 0) left = 0;
    return completion_->cv.wait_for(lock, std::chrono::milliseconds(left),
                                    [&] { return completion_->done; });
}

bool ServiceThread::WaitFor(int ms) { return WaitUntil(MonotonicMs() + ms); }

bool ServiceThread::Ended() const {
    std::lock_guard lock(completion_->mutex);
    return completion_->done;
}

}  // namespace quilo
