#pragma once
#include <cstdint>

namespace quilo::tftp {

// True if the platform has a clock fine enough for microsecond pacing
// (TFTP_MinInterFrameDelay); the gap itself is kept by the transfer loop's timer.
bool HighResolutionCounterAvailable();

// The monotonic clock in nanoseconds: the time base of the transfer loop's
// timers, time-outs and pacing gaps.
int64_t MonotonicNs();

}  // namespace quilo::tftp
