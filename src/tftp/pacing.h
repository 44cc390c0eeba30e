#pragma once
#include <cstdint>

namespace quilo::tftp {

// A reading of the high-resolution counter, in nanoseconds.
using TimeMark = int64_t;

// Pins the calling thread to one of the processors it may run on, so that
// consecutive counter readings are comparable. 0 on success; 1 without a
// high-resolution counter, 2 when the allowed processors cannot be learnt,
// 3 when pinning fails.
int PinToOneProcessor();

// True if the platform has a counter fine enough for microsecond pacing.
bool HighResolutionCounterAvailable();

void MarkTime(TimeMark& mark);

// Busy-waits until at least the delay has passed since the mark, then marks
// the current time.
void WaitMicroseconds(TimeMark& mark, int64_t microseconds);

}  // namespace quilo::tftp
