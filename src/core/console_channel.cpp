#include "core/console_channel.h"

#include <atomic>

#include "core/message_queue.h"
#include "core/service_table.h"

namespace quilo {

ConsoleChannel& TheConsoleChannel() {
    static ConsoleChannel channel;
    return channel;
}

bool ConsoleVerified() { return TheConsoleChannel().linkState.load() == kLinkVerified; }

static bool Verified() { return ConsoleVerified(); }

namespace {
std::atomic<uint32_t> g_droppedEvents{0};
}  // namespace

bool SendToConsole(uint32_t type, const void* payload, size_t length, bool /*synchronous*/) {
    if (!Verified()) return false;
    // No emitter ever waits for the console: a console that stops reading
    // would stall the service threads behind it. A full queue loses its
    // oldest event instead, and the console is told how many it missed.
    const uint32_t flags = type & 0xFFFF;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (QueuePost(kConsoleQueue, payload, length, flags)) {
            WakeService(kConsole);
            return true;
        }
        if (!QueueTake(kConsoleQueue)) break;  // the slot is closed, not full
        ++g_droppedEvents;
    }
    return false;
}

uint32_t TakeDroppedConsoleEvents() { return g_droppedEvents.exchange(0); }

}  // namespace quilo
