/*
 * Reads the monotonic clock in nanoseconds and checks that its resolution is one microsecond or
 * finer, as pacing needs.
 */
#include "tftp/pacing.h"

#include <time.h>

namespace quilo::tftp {

bool HighResolutionCounterAvailable() {
    timespec resolution;
    return ::clock_getres(CLOCK_MONOTONIC, &resolution) == 0 && resolution.tv_sec == 0 &&
           resolution.tv_nsec <= 1000;
}

int64_t MonotonicNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace quilo::tftp
