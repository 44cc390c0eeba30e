/*
 * Tests the numbered message queues. A slot of capacity n holds n−1 messages, which are taken in
 * post order with ids counted from 1 and the poster's flags. A closed slot refuses posts.
 */
#include "core/message_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace quilo {
namespace {

TEST(MessageQueue, HoldsAtMostCapacityMinusOneInOrder) {
    // kQueueSlots is one past the last valid slot, so initialising it fails with -1.
    ASSERT_EQ(QueueInit(kQueueSlots, 10), -1);
    ASSERT_EQ(QueueInit(3, 4), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(QueuePost(3, &i, sizeof i, 100 + i));
    int extra = 99;
    // Capacity 4 holds only three messages, so this fourth post fails.
    EXPECT_FALSE(QueuePost(3, &extra, sizeof extra, 0));
    for (int i = 0; i < 3; ++i) {
        auto message = QueueTake(3);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->id, uint32_t(i + 1));
        EXPECT_EQ(message->flags, uint32_t(100 + i));
        int value;
        std::memcpy(&value, message->data.data(), sizeof value);
        EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(QueueTake(3));
    // An empty post, with no data, is accepted.
    EXPECT_TRUE(QueuePost(3, nullptr, 0, 0));
    QueueClose(3);
    EXPECT_FALSE(QueuePost(3, &extra, sizeof extra, 0));  // a closed slot takes nothing
}

TEST(MessageQueue, WaitEmptyReturnsOnceTheTakerHasDrained) {
    QueueInit(4, 10);
    QueuePost(4, "a", 1, 0);
    std::thread taker([] {
        while (!QueueTake(4)) std::this_thread::yield();
    });
    // Blocks until the other thread has taken the single message.
    QueueWaitEmpty(4);
    EXPECT_EQ(QueueCount(4), 0);
    taker.join();
}

}  // namespace
}  // namespace quilo
