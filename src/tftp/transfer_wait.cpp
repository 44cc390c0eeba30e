#include "tftp/transfer_wait.h"

#include <sys/socket.h>

#include <sched.h>
#include <time.h>

#include <cerrno>

#include "tftp/request_decoder.h"

namespace quilo::tftp {

int WaitSeconds(int timeoutSeconds, int retries) {
    if (retries == 0) return (timeoutSeconds + 3) / 4;
    if (retries == 1) return (timeoutSeconds + 1) / 2;
    return timeoutSeconds;
}

uint32_t BlockAtOrBelow(uint32_t reference, uint16_t wireBlock) {
    const uint32_t back = (reference - wireBlock) & 0xFFFF;
    return back > reference ? reference : reference - back;
}

namespace {

// How long a transfer keeps polling for the peer's answer before it sleeps.
// A peer on another processor answers within tens of microseconds (after a
// whole window, within some hundreds); a sleeping receiver would then pay an
// inter-processor wake-up for every answer, which costs as much as the
// exchange itself. Each poll yields the
// processor, so a peer (or anything else) sharing it runs meanwhile.
constexpr int64_t kPollBeforeSleepNs = 1'000'000;
// When the answers keep missing the poll (a peer that only runs once this
// thread sleeps, as on a shared processor), polling is only waste: it stops
// for a while and is then tried again, in case the peer has moved.
constexpr int kMissesBeforePause = 2;
constexpr int kPausedWaits = 256;

int64_t MonotonicNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A datagram that arrives within the polling time, or -1 with errno set
// (EAGAIN when none came).
ssize_t PollBriefly(TransferRecord& record, int sock, uint8_t* buffer, size_t size) {
    const int64_t until = MonotonicNs() + kPollBeforeSleepNs;
    for (;;) {
        ssize_t n = ::recv(sock, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        if (record.abortRequested || MonotonicNs() >= until) {
            errno = EAGAIN;
            return -1;
        }
        ::sched_yield();
    }
}

// Whether this wait should poll first, and the bookkeeping of its outcome.
bool ShouldPoll(TransferRecord& record) {
    if (record.pollPause == 0) return true;
    --record.pollPause;
    return false;
}

void NotePoll(TransferRecord& record, bool answered) {
    if (answered) {
        record.pollMisses = 0;
        return;
    }
    if (++record.pollMisses < kMissesBeforePause) return;
    record.pollMisses = 0;
    record.pollPause = kPausedWaits;
}

WaitResult ReceiveFailed(TransferRecord& record) {
    FileError(record, kErrUndefined, "recv");
    return {WaitOutcome::Failed};
}

}  // namespace

WaitResult WaitForPacket(TransferRecord& record, int retries, uint8_t* buffer, size_t size) {
    const int sock = record.socket.get();
    const int seconds = WaitSeconds(record.timeoutSeconds, retries);
    // After the brief poll, one blocking receive is the cheapest wait; the
    // socket's receive time-out carries the schedule, and an abort shuts the
    // socket's receiving side down, which wakes the receive.
    if (seconds != record.receiveTimeoutSet) {
        timeval limit{seconds, 0};
        if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            FileError(record, kErrUndefined, "select");
            return {WaitOutcome::Timeout};
        }
        record.receiveTimeoutSet = seconds;
    }
    if (record.abortRequested) return {WaitOutcome::Aborted};
    if (ShouldPoll(record)) {
        ssize_t polled = PollBriefly(record, sock, buffer, size);
        NotePoll(record, polled >= 0);
        if (polled >= 0) return {WaitOutcome::Packet, static_cast<size_t>(polled)};
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ReceiveFailed(record);
    }
    for (;;) {
        if (record.abortRequested) return {WaitOutcome::Aborted};
        ssize_t n = ::recv(sock, buffer, size, 0);
        if (record.abortRequested) return {WaitOutcome::Aborted};
        if (n >= 0) return {WaitOutcome::Packet, static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {WaitOutcome::Timeout};
        return ReceiveFailed(record);
    }
}

}  // namespace quilo::tftp
