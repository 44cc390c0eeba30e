#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "tftp/transfer_driver.h"
#include "tftp/transfer_record.h"

namespace quilo::tftp {

// One thread serving many transfers from an epoll set: the transfer sockets
// (edge-triggered), an eventfd for transfers handed over by the listener and
// one timerfd armed at the earliest time any transfer asked for. A thread per
// transfer made hundreds of runnable threads switch on every packet; here a
// packet costs a wake-up of a thread that is usually running anyway.
class TransferLoop {
public:
    TransferLoop();
    ~TransferLoop();  // stops the thread; transfers still served are closed
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    bool ok() const { return ok_; }
    // The thread id of the loop (0 until the thread runs).
    int threadId() const { return threadId_.load(); }
    // Transfers handed to this loop and not yet ended.
    size_t load() const { return load_.load(std::memory_order_relaxed); }
    // Thread-safe: the loop takes the record over and starts it at
    // startAtNs (monotonic; 0 = at once).
    void Add(const TransferRecordPtr& record, int64_t startAtNs);

private:
    struct Active;
    void Run();
    void TakeInbox();
    void Begin(Active& a);
    void Apply(Active& a, Step step);
    void End(Active& a, bool ok);
    void Close(Active& a);
    void OnReadable(Active& a);
    void OnTimer(Active& a);
    void SetTimer(Active& a, int64_t when);
    void RunTimers();
    void ArmTimer();

    UniqueFd epoll_, wake_, timer_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> threadId_{0};
    std::atomic<size_t> load_{0};
    std::mutex inboxMutex_;
    std::vector<std::pair<TransferRecordPtr, int64_t>> inbox_;
    std::unordered_map<Active*, std::unique_ptr<Active>> active_;
    std::set<std::pair<int64_t, Active*>> timers_;
    int64_t armedAt_ = 0;
    std::thread thread_;
};

// The loops of the service: a few threads, each transfer on the least busy.
class TransferLoops {
public:
    explicit TransferLoops(size_t count);
    bool ok() const;
    // Hands the record to a loop; records its thread id. False when no loop runs.
    bool Add(const TransferRecordPtr& record, int64_t startAtNs);
    // Ends the loop threads; the transfers they still served are closed.
    void Stop() { loops_.clear(); }

private:
    std::vector<std::unique_ptr<TransferLoop>> loops_;
};

// How many loops the service runs: one per processor, at least two (a
// transfer whose file read blocks leaves the other loop serving) and at most four.
size_t TransferLoopCount();

}  // namespace quilo::tftp
