#include "tftp/pacing.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace quilo::tftp {
namespace {

int64_t NowNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

bool HighResolutionCounterAvailable() {
    timespec resolution;
    return ::clock_getres(CLOCK_MONOTONIC_RAW, &resolution) == 0 && resolution.tv_sec == 0 &&
           resolution.tv_nsec <= 1000;
}

int PinToOneProcessor() {
    if (!HighResolutionCounterAvailable()) return 1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed) != 0) return 2;
    const int count = CPU_COUNT(&allowed);
    if (count == 0) return 2;
    int rank = static_cast<int>(static_cast<uint64_t>(NowNs()) % static_cast<uint64_t>(count));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (rank-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0 ? 0 : 3;
    }
    return 2;
}

void MarkTime(TimeMark& mark) { mark = NowNs(); }

void WaitMicroseconds(TimeMark& mark, int64_t microseconds) {
    const int64_t delay = microseconds * 1000;
    int64_t now = NowNs();
    while (now - mark < delay) now = NowNs();
    mark = now;
}

}  // namespace quilo::tftp
