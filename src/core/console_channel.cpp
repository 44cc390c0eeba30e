#include "core/console_channel.h"

#include "core/message_queue.h"
#include "core/service_table.h"

namespace quilo {

ConsoleChannel& TheConsoleChannel() {
    static ConsoleChannel channel;
    return channel;
}

bool ConsoleVerified() { return TheConsoleChannel().linkState.load() == kLinkVerified; }

static bool Verified() { return ConsoleVerified(); }

bool SendToConsole(uint32_t type, const void* payload, size_t length, bool synchronous) {
    if (!Verified()) return false;
    const uint32_t flags = type & 0xFFFF;
    if (!synchronous) {
        bool queued = QueuePost(kConsoleQueue, payload, length, flags);
        WakeService(kConsole);
        return queued;
    }
    auto& channel = TheConsoleChannel();
    std::lock_guard lock(channel.syncLock);
    // The console thread empties the queue only while a console is verified; a
    // link that drops must not leave an emitter waiting for ever.
    while (QueueCount(kConsoleQueue) > 0 && Verified()) SleepMs(50);
    if (!Verified()) return false;
    channel.acknowledge.Reset();
    bool queued = QueuePost(kConsoleQueue, payload, length, flags | kAcknowledgeFlag);
    WakeService(kConsole);
    if (!queued) return false;
    while (!channel.acknowledge.Wait(50))
        if (!Verified()) break;
    return true;
}

}  // namespace quilo
