#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quilo {

// A thread that can be waited for with a time-out. If it has not ended when the
// handle is closed it is detached, as a closed handle leaves a thread running;
// its completion state is shared, so nothing dangles.
class ServiceThread {
public:
    static std::unique_ptr<ServiceThread> Start(std::function<void()> entry);
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Waits until the thread has ended, at most until the deadline (monotonic ms).
    bool WaitUntil(int64_t deadlineMs);
    bool WaitFor(int ms);
    bool Ended() const;
    std::thread::id id() const { return thread_.get_id(); }

private:
    struct Completion {
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    ServiceThread() = default;
    std::shared_ptr<Completion> completion_;
    std::thread thread_;
};

}  // namespace quilo
