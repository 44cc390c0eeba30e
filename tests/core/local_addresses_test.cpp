/*
 * Tests the local address list. A refresh pulls addresses from a source that the test can install,
 * keeps at most thirty of them, and posts a kMsgInterfaceList event to the console queue only when
 * the list changed or a resend was requested. With a null source, the system's own list is read
 * instead.
 */
#include "core/local_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/message_queue.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

std::vector<uint32_t> g_fake;

TEST(LocalAddresses, KeepsTheFirstThirtyAndReportsOnlyChanges) {
    // Forty addresses, ten more than the list keeps, so the cut at thirty shows.
    for (uint32_t i = 1; i <= 40; ++i) g_fake.push_back(htonl(0x0A000000u + i));
    SetLocalAddressSource([] { return g_fake; });
    QueueInit(kConsoleQueue, 200);
    // The link is marked verified so the refresh's event reaches the queue, and it is set back at
    // the end so later tests start unlinked.
    TheConsoleChannel().linkState = kLinkVerified;

    RefreshLocalAddresses();
    auto list = CopyLocalAddresses();
    EXPECT_EQ(list.count, 30u);
    EXPECT_EQ(list.entries[0][0], htonl(0x0A000001u));
    EXPECT_EQ(list.entries[29][0], htonl(0x0A00001Eu));
    EXPECT_EQ(list.entries[29][1], 0u);
    auto event = QueueTake(kConsoleQueue);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->flags, uint32_t(kMsgInterfaceList));
    EXPECT_EQ(event->data.size(), 244u);

    RefreshLocalAddresses();  // unchanged: nothing sent
    EXPECT_EQ(QueueCount(kConsoleQueue), 0);
    ResendLocalAddresses();   // forces the next refresh to report
    RefreshLocalAddresses();
    EXPECT_EQ(QueueCount(kConsoleQueue), 1);
    TheConsoleChannel().linkState = kLinkNotConnected;
}

TEST(LocalAddresses, SystemListHoldsNoLoopback) {
    SetLocalAddressSource(nullptr);
    RefreshLocalAddresses();
    auto list = CopyLocalAddresses();
    // The high byte of each address in host order must not be 127, the loopback range.
    for (uint32_t i = 0; i < list.count; ++i) EXPECT_NE(ntohl(list.entries[i][0]) >> 24, 127u);
}

}  // namespace
}  // namespace quilo
