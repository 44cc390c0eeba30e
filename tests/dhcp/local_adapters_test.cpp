#include "dhcp/server/local_adapters.h"

#include <gtest/gtest.h>

#include "platform/net_interfaces.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::Ip;

// A serving thread keeps its copy of the adapter list; it must follow
// adapters and addresses that come and go while it is alive.
TEST(LocalAdapterCache, FollowsAddressAndLinkChanges) {
    if (!test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_EQ(test::RunCommand("ip link add qd0 type veth peer name qe0 && ip link set qd0 address 02:00:00:00:0d:01 && "
                                  "ip addr add 10.61.0.1/24 dev qd0 && ip link set qd0 up && ip link set qe0 up"),
              0);
    LocalAdapterCache cache;
    const HardwareAddress first{0x02, 0, 0, 0, 0x0d, 0x01};
    const HardwareAddress second{0x02, 0, 0, 0, 0x0d, 0x02};
    EXPECT_EQ(isMACLocal(first), 1);
    EXPECT_EQ(isMACLocal(second), 0);
    EXPECT_EQ(selectServerAddress(Ip("10.62.0.9")), Ip("10.61.0.1"));
    EXPECT_EQ(localInterfaceName(Ip("10.61.0.1")), "qd0");

    ASSERT_EQ(test::RunCommand("ip link add qd1 type veth peer name qe1 && ip link set qd1 address 02:00:00:00:0d:02 && "
                                  "ip addr add 10.62.0.1/24 dev qd1 && ip link set qd1 up && ip link set qe1 up"),
              0);
    struct Case {
        const char* client;
        const char* server;
    } cases[] = {{"10.61.0.40", "10.61.0.1"}, {"10.62.0.9", "10.62.0.1"}};
    for (const auto& c : cases) EXPECT_EQ(selectServerAddress(Ip(c.client)), Ip(c.server)) << c.client;
    EXPECT_EQ(isMACLocal(second), 1);
    EXPECT_EQ(localInterfaceName(Ip("10.62.0.1")), "qd1");

    ASSERT_EQ(test::RunCommand("ip link del qd0"), 0);
    EXPECT_EQ(isMACLocal(first), 0);
    // With qd0 gone, its former client falls back to the one remaining address, and looking up
    // qd0's old address yields an empty name.
    EXPECT_EQ(selectServerAddress(Ip("10.61.0.40")), Ip("10.62.0.1"));
    EXPECT_EQ(localInterfaceName(Ip("10.61.0.1")), "");
}

}  // namespace
}  // namespace quilo
