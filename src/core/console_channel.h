#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/event.h"

namespace quilo {

// Link state of the service side of the console link.
inline constexpr uint32_t kLinkNotConnected = 17;
inline constexpr uint32_t kLinkVerified = 18;

// Flags word of a queued console message: type in the low 16 bits, the
// acknowledge flag in bit 16.
inline constexpr uint32_t kAcknowledgeFlag = 0x10000;

// What emitters share with the console thread. The console thread creates the
// lock and the acknowledge event when a console is verified and sets the state.
struct ConsoleChannel {
    std::atomic<uint32_t> linkState{kLinkNotConnected};
    std::mutex syncLock;
    Event acknowledge{false};
};

ConsoleChannel& TheConsoleChannel();

// Queues an event for the console and returns at once, synchronous or not:
// no service waits for a console. Dropped at once while no console is
// verified; when the queue is full its oldest event is dropped and counted.
// Returns whether the message was queued.
bool SendToConsole(uint32_t type, const void* payload, size_t length, bool synchronous);

// Events dropped from a full queue since the last call (the console thread
// tells the console when it writes again).
uint32_t TakeDroppedConsoleEvents();

// Whether a console is verified now, so that an emitter can skip building an
// event that SendToConsole would drop.
bool ConsoleVerified();

}  // namespace quilo
