#include "tftp/pacing.h"

#include <time.h>

namespace quilo::tftp {

bool HighResolutionCounterAvailable() {
    timespec resolution;
    return ::clock_getres(CLOCK_MONOTONIC, &resolution) == 0 && resolution.tv_sec == 0 &&
           resolution.tv_nsec <= 1000;
}

}  // namespace quilo::tftp
