#pragma once
#include <cstdint>

namespace quilo::tftp {

// What a transfer asks of its loop after each step.
struct Step {
    enum Kind { kWait, kSucceeded, kFailed };
    Kind kind = kWait;
    int64_t wakeAtNs = 0;  // kWait: when OnTimer is due (MonotonicNs)

    static Step WaitUntil(int64_t when) { return {kWait, when}; }
    static Step Succeeded() { return {kSucceeded, 0}; }
    static Step Failed() { return {kFailed, 0}; }
    bool over() const { return kind != kWait; }
};

// One direction of a transfer, driven by a loop that serves many: it never
// blocks, and is told when its socket may hold datagrams and when the time it
// asked for has come (the peer's time-out, or the pacing gap before the next
// DATA packet). The socket is connected to the client and its datagrams are
// taken with MSG_DONTWAIT.
class TransferDriver {
public:
    virtual ~TransferDriver() = default;
    virtual Step Start() = 0;
    virtual Step OnReadable() = 0;
    virtual Step OnTimer() = 0;
};

}  // namespace quilo::tftp
