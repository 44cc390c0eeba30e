/*
 * Runs TFTP transfers on a few event-loop threads. TransferLoops::Add picks the loop with the
 * fewest unended transfers. TransferLoop::Add queues the record under a mutex and signals the
 * eventfd; the loop thread takes it, opens and connects the transfer socket, decodes the request
 * and hands the socket to a TransferDriver. Each Step the driver returns becomes an entry in an
 * ordered timer set, and one timerfd is armed at the earliest entry. Readable sockets and due
 * timers call back into the driver; End and Close tear the transfer down, lower the loop's load
 * and wake the listener.
 */
#include "tftp/transfer_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"
#include "core/service_table.h"
#include "platform/system_info.h"
#include "tftp/console_events.h"
#include "tftp/file_receiver.h"
#include "tftp/file_sender.h"
#include "tftp/pacing.h"
#include "tftp/request_decoder.h"
#include "tftp/transfer_scheduler.h"

namespace quilo::tftp {
namespace {

// At most this many ready descriptors are handled per epoll_wait pass.
constexpr int kMaxEvents = 256;
// A transfer whose socket could not be connected keeps its record this long
// before it ends.
constexpr int64_t kConnectFailureHoldNs = 10'000'000'000;
// The loop's timers are the pacing gaps of some tens of microseconds: the
// kernel may otherwise add its default slack of 50 microseconds to each.
constexpr unsigned long kTimerSlackNs = 1000;

}  // namespace

// Owned by active_ and keyed by its own address. That address is also the socket's epoll tag and
// the second half of its timers_ entry. kPending waits for startAt, kHeld keeps a record whose
// connect failed, and kRunning has a driver.
struct TransferLoop::Active {
    enum Phase { kPending, kHeld, kRunning };
    TransferRecordPtr record;
    std::unique_ptr<TransferDriver> driver;
    Phase phase = kPending;
    int64_t wakeAt = 0;  // its key in timers_, 0 = none
    int64_t startAt = 0;
};

TransferLoop::TransferLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    // Any failed setup leaves ok_ false and starts no thread.
    if (!epoll_ || !wake_ || !timer_) return;
    epoll_event event{};
    event.events = EPOLLIN;
    // The eventfd and timerfd are tagged with the addresses of the members, so Run can tell them
    // apart from Active pointers.
    event.data.ptr = &wake_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return;
    event.data.ptr = &timer_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &event) != 0) return;
    thread_ = std::thread([this] { Run(); });
    // Blocks until the thread has stored its id, so threadId() is non-zero once construction
    // succeeds; TransferLoops::Add copies it into each record.
    threadId_.wait(0);
    ok_ = true;
}

TransferLoop::~TransferLoop() {
    if (!thread_.joinable()) return;
    // stop_ is set before the eventfd write, so the woken epoll_wait finds it set.
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

void TransferLoop::Add(const TransferRecordPtr& record, int64_t startAtNs) {
    // Counted here, before the thread takes the record, so back-to-back TransferLoops::Add calls
    // see it; Close undoes it.
    load_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.emplace_back(record, startAtNs);
    }
    const uint64_t one = 1;
    // Several writes add up in the eventfd counter, and one read in Run clears them all.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void TransferLoop::Run() {
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    threadId_ = static_cast<int>(::gettid());
    threadId_.notify_all();
    epoll_event events[kMaxEvents];
    while (!stop_) {
        // The wait has no timeout: every deadline arrives through the timerfd.
        const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogLine(kLogError, "TFTP Err: epoll_wait error %d", errno);
            break;
        }
        for (int i = 0; i < n && !stop_; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &wake_) {
                uint64_t count;
                [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
                TakeInbox();
            } else if (tag == &timer_) {
                uint64_t expirations;
                [[maybe_unused]] ssize_t got = ::read(timer_.get(), &expirations, sizeof expirations);
                // Marks the timerfd as unarmed, so ArmTimer arms it again.
                armedAt_ = 0;
            } else {
                // Any other tag is an Active registered by Begin.
                OnReadable(*static_cast<Active*>(tag));
            }
        }
        // Due timers run after the events, then the timerfd is set for the earliest entry left.
        RunTimers();
        ArmTimer();
    }
    // The service stops: every transfer has been sent ERROR 99 and told to
    // abort; what is left is closed here.
    TakeInbox();
    while (!active_.empty()) {
        Active& a = *active_.begin()->second;
        // Only a transfer that began running and is still in the running state is marked failed.
        if (a.record->stats.Get(kStatState) == kStateRunning && a.phase == Active::kRunning)
            a.record->stats.Set(kStatState, kStateFailed);
        // Close erases a from active_, so the loop ends.
        Close(a);
    }
}

void TransferLoop::TakeInbox() {
    std::vector<std::pair<TransferRecordPtr, int64_t>> taken;
    {
        std::lock_guard lock(inboxMutex_);
        // Swapping under the lock keeps Add from waiting while transfers begin.
        taken.swap(inbox_);
    }
    const int64_t now = MonotonicNs();
    for (auto& [record, startAt] : taken) {
        // Heap ownership keeps the Active's address fixed while the map rehashes.
        auto owned = std::make_unique<Active>();
        Active& a = *owned;
        a.record = std::move(record);
        a.startAt = startAt;
        active_.emplace(&a, std::move(owned));
        if (stop_) continue;
        // A start time of 0, or one already past, begins the transfer at once.
        if (startAt > now)
            SetTimer(a, startAt);
        else
            Begin(a);
    }
}

// The start of a transfer: its own socket, bound to a port of the range and
// connected to the client, then the request decoded and the first packet sent.
void TransferLoop::Begin(Active& a) {
    TransferRecord& record = *a.record;
    // Once the service has stopped, the record is closed without any packet.
    if (!ServiceRunning(kTftp)) return Close(a);
    const auto& settings = *record.settings;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        LogLine(kLogError, "TFTP Err: socket returns %d: <%s>", errno, LastErrorText());
        return Close(a);
    }
    const int fd = sock.get();
    {
        // The socket is stored under its mutex, so SendTftpError on another thread finds either no
        // socket or this one.
        std::lock_guard lock(record.socketMutex);
        record.socket = std::move(sock);
    }
    if (BindTransferPort(fd, settings.TFTP_LowestUDPPort, settings.TFTP_HighestUDPPort) != 0) {
        LogLine(kLogError, "TFTP Err: bind returns %d: <%s>", errno, LastErrorText());
        return Close(a);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&record.peer), sizeof record.peer) != 0) {
        LogLine(kLogError, "TFTP Err: connect returns %d: <%s>", errno, LastErrorText());
        // The record is kept 10 s without a driver or epoll entry, then OnTimer closes it.
        a.phase = Active::kHeld;
        SetTimer(a, MonotonicNs() + kConnectFailureHoldNs);
        return;
    }
    const DecodeResult decoded = DecodeRequest(record);
    // DecodeRequest already sent the ERROR. Close, not End, leaves the state word untouched and
    // posts no end.
    if (decoded == kRefused) return Close(a);
    record.stats.Set(kStatState, kStateRunning);
    // The statistics word keeps the low 32 bits of the size.
    record.stats.Set(kStatFileSize, static_cast<uint32_t>(record.fileSize));
    PostTransferStart(record);
    // kRunning is set before the OACK, so from here every failure goes through End.
    a.phase = Active::kRunning;
    const bool withOack = decoded == kReadWithOack || decoded == kWriteWithOack;
    if (withOack && !SendOptionAck(record)) return End(a, false);
    const bool read = decoded == kReadWithOack || decoded == kReadPlain;
    a.driver = read ? MakeFileSender(record) : MakeFileReceiver(record, withOack);
    epoll_event event{};
    // Edge-triggered: a datagram left unread raises no new event until another one arrives.
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &a;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        FileError(record, kErrUndefined, "epoll_ctl");
        return End(a, false);
    }
    Apply(a, a.driver->Start());
}

void TransferLoop::Apply(Active& a, Step step) {
    // A finished step ends the transfer, succeeding only on kSucceeded. Otherwise the transfer's
    // timer moves to wakeAtNs.
    if (step.over()) return End(a, step.kind == Step::kSucceeded);
    SetTimer(a, step.wakeAtNs);
}

void TransferLoop::End(Active& a, bool ok) {
    TransferRecord& record = *a.record;
    TraceLine("TFTP Inf: return from thread\n");
    // A transfer the console cancelled keeps that outcome.
    if (record.stats.Get(kStatState) != kStateCancelled)
        record.stats.Set(kStatState, ok ? kStateSucceeded : kStateFailed);
    // The end is posted only while the service runs.
    if (ServiceRunning(kTftp)) PostTransferEnd(record);
    Close(a);
}

void TransferLoop::Close(Active& a) {
    // This copy keeps the record alive past active_.erase, which destroys a.
    TransferRecordPtr record = a.record;
    // The timer entry is removed first, so timers_ never points at a freed Active.
    if (a.wakeAt != 0) timers_.erase({a.wakeAt, &a});
    a.driver.reset();
    // Closing the socket also takes it out of the epoll set.
    CloseTransfer(*record);
    TraceLine("TFTP Inf: worker thread leaving %d\n", threadId_.load());
    // a is destroyed here; every caller returns right after.
    active_.erase(&a);
    load_.fetch_sub(1, std::memory_order_relaxed);
    // busy is cleared only after the socket and file are closed.
    record->busy = false;
    // Wakes the listener, which reaps the ended records.
    if (ServiceRunning(kTftp))
        if (auto stop = ServiceStopEvent(kTftp)) stop->Set();
}

void TransferLoop::OnReadable(Active& a) {
    // Only a running transfer reads its socket; any other phase only honours an abort.
    if (a.phase != Active::kRunning) {
        if (a.record->abortRequested) Close(a);
        return;
    }
    // End keeps a cancelled state that the console set.
    if (a.record->abortRequested) return End(a, false);
    Apply(a, a.driver->OnReadable());
}

void TransferLoop::OnTimer(Active& a) {
    switch (a.phase) {
        // A due pending transfer begins unless it was aborted meanwhile; an expired hold just
        // closes.
        case Active::kPending:
            if (a.record->abortRequested) return Close(a);
            return Begin(a);
        case Active::kHeld: return Close(a);
        case Active::kRunning:
            if (a.record->abortRequested) return End(a, false);
            return Apply(a, a.driver->OnTimer());
    }
}

void TransferLoop::SetTimer(Active& a, int64_t when) {
    // Setting the same time again is a no-op that avoids churn in the set.
    if (a.wakeAt == when) return;
    // Each Active has at most one entry in timers_.
    if (a.wakeAt != 0) timers_.erase({a.wakeAt, &a});
    a.wakeAt = when;
    timers_.emplace(when, &a);
}

void TransferLoop::RunTimers() {
    if (timers_.empty() || timers_.begin()->first > MonotonicNs()) return;
    const int64_t now = MonotonicNs();
    // begin() is re-read each pass because OnTimer may add or erase entries. An entry added for a
    // time at or before now runs in this same pass.
    while (!timers_.empty() && timers_.begin()->first <= now && !stop_) {
        Active& a = *timers_.begin()->second;
        timers_.erase(timers_.begin());
        // Cleared before OnTimer, so Close does not erase again and SetTimer inserts anew.
        a.wakeAt = 0;
        OnTimer(a);
    }
}

// A timer armed earlier than needed is left alone: it fires, finds nothing
// due and is armed again then. Each ACK moves its transfer's time-out, and
// re-arming for every one would cost a system call per packet.
void TransferLoop::ArmTimer() {
    if (timers_.empty()) return;
    const int64_t next = timers_.begin()->first;
    if (armedAt_ != 0 && armedAt_ <= next) return;
    itimerspec spec{};
    // Absolute monotonic time: 5'250'000'000 ns is 5 s and 250'000'000 ns.
    spec.it_value.tv_sec = next / 1'000'000'000;
    spec.it_value.tv_nsec = next % 1'000'000'000;
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    armedAt_ = next;
}

TransferLoops::TransferLoops(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        auto loop = std::make_unique<TransferLoop>();
        // A loop whose setup failed is dropped, so fewer than count loops may run.
        if (loop->ok()) loops_.push_back(std::move(loop));
    }
}

bool TransferLoops::ok() const { return !loops_.empty(); }

bool TransferLoops::Add(const TransferRecordPtr& record, int64_t startAtNs) {
    if (loops_.empty()) return false;
    TransferLoop* least = loops_.front().get();
    for (auto& loop : loops_)
        if (loop->load() < least->load()) least = loop.get();
    // busy is set before the loop can take the record.
    record->busy = true;
    record->threadId = least->threadId();
    least->Add(record, startAtNs);
    return true;
}

size_t TransferLoopCount() {
    // A result of 0 (unknown) gives 2; 8 processors give 4.
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}

}  // namespace quilo::tftp
