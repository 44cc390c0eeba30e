/*
 * Implements the nine bounded message slots as a fixed array, each with its own mutex, deque, id
 * counter and capacity. A capacity of 0 marks a closed slot. QueueInit or QueueEnsure opens a
 * slot, and QueuePost copies the caller's bytes and appends them with the next id. QueueTake
 * removes from the front, and QueueClose drops what waits and closes the slot again.
 */
#include "core/message_queue.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "platform/event.h"

namespace quilo {
namespace {

struct Slot {
    std::mutex mutex;
    std::deque<QueuedMessage> messages;
    uint32_t nextId = 1;
    int capacity = 0;
};

Slot g_slots[kQueueSlots];

Slot* SlotAt(int slot) { return slot >= 0 && slot < kQueueSlots ? &g_slots[slot] : nullptr; }

}  // namespace

int QueueInit(int slot, int capacity) {
    Slot* s = SlotAt(slot);
    if (!s) return -1;
    std::lock_guard lock(s->mutex);
    s->messages.clear();
    s->nextId = 1;
    s->capacity = capacity;
    return 0;
}

int QueueEnsure(int slot, int capacity) {
    Slot* s = SlotAt(slot);
    if (!s) return -1;
    std::lock_guard lock(s->mutex);
    if (s->capacity == 0) {
        s->messages.clear();
        s->nextId = 1;
        s->capacity = capacity;
    }
    return 0;
}

bool QueuePost(int slot, const void* data, size_t size, uint32_t flags) {
    Slot* s = SlotAt(slot);
    if (!s) return false;
    QueuedMessage message;
    message.flags = flags;
    if (size) {
        message.data.resize(size);
        std::memcpy(message.data.data(), data, size);
    }
    std::lock_guard lock(s->mutex);
    // With capacity 4, a post is refused when 3 messages wait, so at most capacity - 1 messages
    // wait. In a closed slot (capacity 0) every post is refused, and a refused post uses no id.
    if (static_cast<int>(s->messages.size()) + 1 >= s->capacity) return false;
    message.id = s->nextId++;
    s->messages.push_back(std::move(message));
    return true;
}

std::optional<QueuedMessage> QueueTake(int slot) {
    Slot* s = SlotAt(slot);
    if (!s) return std::nullopt;
    std::lock_guard lock(s->mutex);
    if (s->messages.empty()) return std::nullopt;
    QueuedMessage message = std::move(s->messages.front());
    s->messages.pop_front();
    return message;
}

void QueueWaitEmpty(int slot) {
    Slot* s = SlotAt(slot);
    if (!s) return;
    for (;;) {
        // Polls every 50 ms and sleeps once even when the slot is already empty. It returns only
        // after a taker has emptied the slot.
        SleepMs(50);
        std::lock_guard lock(s->mutex);
        if (s->messages.empty()) return;
    }
}

void QueueClose(int slot) {
    Slot* s = SlotAt(slot);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->messages.clear();
    s->capacity = 0;
}

int QueueCount(int slot) {
    Slot* s = SlotAt(slot);
    if (!s) return 0;
    std::lock_guard lock(s->mutex);
    return static_cast<int>(s->messages.size());
}

}  // namespace quilo
