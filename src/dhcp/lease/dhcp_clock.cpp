/*
 * The lease table's clock: a replaceable source, or the system's time() while none is set.
 */
#include "dhcp/lease/dhcp_clock.h"

#include <atomic>
#include <ctime>

namespace quilo {
namespace {
std::atomic<DhcpClockSource> g_clock{nullptr};
}

int64_t DhcpNow() {
    auto source = g_clock.load();
    return source ? source() : static_cast<int64_t>(std::time(nullptr));
}

void SetDhcpClock(DhcpClockSource source) { g_clock = source; }

}  // namespace quilo
