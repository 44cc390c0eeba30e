/*
 * Tests two proxy-DHCP helpers: where an answer is sent, given the ciaddr, yiaddr, giaddr and
 * broadcast flag of the request, and how a fixed-size console record lays out and truncates its
 * text fields.
 */
#include "dhcp/server/proxy_destination.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dhcp/server/proxy_console_record.h"

namespace quilo {
namespace {

// One row per destination branch; expectedPort is the host-order port the destination must carry.
struct DestinationCase {
    const char* ciaddr;
    const char* giaddr;
    const char* yiaddr;
    bool broadcast;
    const char* expectedAddress;
    uint16_t expectedPort;
};

TEST(ProxyDestination, FollowsCiaddrThenGiaddrThenBroadcastThenYiaddr) {
    const DestinationCase cases[] = {
        {"192.168.20.40", "10.0.0.1", "0.0.0.0", true, "192.168.20.40", 4011},
        {"0.0.0.0", "10.0.0.1", "192.168.20.41", true, "10.0.0.1", 67},
        {"0.0.0.0", "0.0.0.0", "192.168.20.41", true, "255.255.255.255", 68},
        {"0.0.0.0", "0.0.0.0", "192.168.20.41", false, "192.168.20.41", 68},
    };
    for (const DestinationCase& c : cases) {
        // Addresses are written into a zeroed 300-byte buffer at byte offsets 12 (ciaddr), 16
        // (yiaddr) and 24 (giaddr), and 0x80 at offset 10 sets the broadcast flag; unset addresses
        // stay 0.0.0.0.
        std::array<uint8_t, 300> packet{};
        inet_pton(AF_INET, c.ciaddr, packet.data() + 12);
        inet_pton(AF_INET, c.yiaddr, packet.data() + 16);
        inet_pton(AF_INET, c.giaddr, packet.data() + 24);
        if (c.broadcast) packet[10] = 0x80;
        // The caller's port, in network order, is used only when ciaddr is set; a giaddr answer
        // goes to 67 and the last two rows to 68.
        sockaddr_in to = ProxyAnswerDestination(packet.data(), packet.size(), htons(4011));
        char text[16];
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.expectedAddress);
        EXPECT_EQ(ntohs(to.sin_port), c.expectedPort);
    }
}

TEST(ProxyConsoleRecord, FieldsSitAtTheirOffsetsAndAreCut) {
    uint32_t client, server;
    inet_pton(AF_INET, "192.168.20.40", &client);
    inet_pton(AF_INET, "192.168.20.1", &server);
    std::string longName(200, 'f');
    ProxyConsoleRecord record =
        BuildProxyConsoleRecord(client, "AVeryLongVendorNameForTheRecord/00:00:0C:12:34:56", server, longName);
    // The record holds the client address in 16 bytes from 0 and vendor text from 16, cut to 26
    // characters plus NUL. The server address takes 16 bytes from 43, and the name starts at 59,
    // cut to 128 characters. A closing NUL sits at 187, for 188 bytes in all.
    ASSERT_EQ(record.size(), 188u);
    // Reads a NUL-terminated string starting at offset, so each check also proves that the field
    // is terminated where it is cut.
    auto text = [&](size_t offset) { return std::string(reinterpret_cast<const char*>(record.data() + offset)); };
    EXPECT_EQ(text(0), "192.168.20.40");
    EXPECT_EQ(text(16), "AVeryLongVendorNameForTheR");
    EXPECT_EQ(text(43), "192.168.20.1");
    EXPECT_EQ(text(59), std::string(128, 'f'));
    EXPECT_EQ(record[187], 0);
}

}  // namespace
}  // namespace quilo
