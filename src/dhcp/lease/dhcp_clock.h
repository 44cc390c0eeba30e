#pragma once
#include <cstdint>

namespace quilo {

// Seconds since 1970 (UTC) as the lease table sees them; tests replace the
// source to walk through offer and lease times.
int64_t DhcpNow();
using DhcpClockSource = int64_t (*)();
void SetDhcpClock(DhcpClockSource source);  // nullptr: the system clock

}  // namespace quilo
