#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace quilo {

// Bounded FIFO slots carrying byte messages between threads: slot 2 console
// messages (settings writes travel as typed records, see settings_store.h).
// Each slot has its own mutex; at most capacity - 1 messages wait in a slot.
inline constexpr int kQueueSlots = 9;
inline constexpr int kConsoleQueue = 2;

struct QueuedMessage {
    std::vector<uint8_t> data;
    uint32_t id = 0;
    uint32_t flags = 0;
};

int QueueInit(int slot, int capacity);
// Sets a slot up unless it is already open, keeping what waits in it.
int QueueEnsure(int slot, int capacity);
bool QueuePost(int slot, const void* data, size_t size, uint32_t flags);
std::optional<QueuedMessage> QueueTake(int slot);
void QueueWaitEmpty(int slot);
void QueueClose(int slot);
// Number of messages waiting (for tests and diagnostics).
int QueueCount(int slot);

}  // namespace quilo
