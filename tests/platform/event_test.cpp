/*
 * Checks Event, a flag that Wait consumes when it resets automatically and leaves set when it
 * resets manually, and WaitForAny, which waits on events and readable descriptors together and
 * returns the ready item's index or kWaitTimeout.
 */
#include "platform/event.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace quilo {
namespace {

TEST(Event, AutomaticResetIsConsumedByOneWaitManualStaysSet) {
    // The constructor argument selects manual reset, and Wait(0) only polls without blocking.
    Event automatic(false), manual(true);
    automatic.Set();
    manual.Set();
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
}

TEST(Event, WaitForAnyReportsTheReadyItemOrTheTimeout) {
    Event stop;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    EXPECT_EQ(WaitForAny({Waitable::Of(stop), Waitable::Readable(a.get())}, 20), kWaitTimeout);
    ASSERT_EQ(::send(b.get(), "x", 1, 0), 1);
    EXPECT_EQ(WaitForAny({Waitable::Of(stop), Waitable::Readable(a.get())}, 1000), 1);
    std::thread setter([&] { stop.Set(); });
    // A timeout of -1 waits with no limit until the other thread sets the event, which gives index
    // 0.
    EXPECT_EQ(WaitForAny({Waitable::Of(stop)}, -1), 0);
    setter.join();
}

}  // namespace
}  // namespace quilo
