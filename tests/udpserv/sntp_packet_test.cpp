// The SNTP responder without sockets: which requests are answered and what a
// reply carries.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "udpserv/sntp_packet.h"

namespace quilo {
namespace {

uint32_t U32At(const SntpPacket& p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p.data() + at, 4);
    return ntohl(v);
}

// A client request with the given first byte and transmit timestamp.
std::vector<uint8_t> Request(uint8_t byte0, uint32_t seconds, uint32_t fraction) {
    std::vector<uint8_t> r(48, 0);
    r[0] = byte0;
    const uint32_t s = htonl(seconds), f = htonl(fraction);
    std::memcpy(r.data() + 40, &s, 4);
    std::memcpy(r.data() + 44, &f, 4);
    return r;
}

constexpr uint8_t kClient(unsigned li, unsigned vn) { return static_cast<uint8_t>(li << 6 | vn << 3 | 3); }

TEST(SntpFraction, MillisecondTable) {
    EXPECT_EQ(MillisecondFraction(0), 0u);
    EXPECT_EQ(MillisecondFraction(1), 4294967u);
    EXPECT_EQ(MillisecondFraction(500), 0x80000000u);
    EXPECT_EQ(MillisecondFraction(999), 4290672328u);
    EXPECT_EQ(MillisecondFraction(1000), 0u);
    EXPECT_EQ(MillisecondFraction(5000), 0u);
}

TEST(SntpResponder, ReplyCarriesTheClockTheTemplateAndTheClientsTransmitTime) {
    SntpResponder responder(::inet_addr("192.168.1.10"));
    // ntpdig-style request: LI 3 (unsynchronised), VN 4, random transmit time.
    auto request = Request(kClient(3, 4), 0x12345678, 0x9ABCDEF0);
    const SntpClock now{1700000000, 250};
    auto reply = responder.Answer(request, now);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0], 0x1C);  // LI 0, VN 3, mode 4
    EXPECT_EQ((*reply)[1], 10);
    EXPECT_EQ((*reply)[2], 10);
    EXPECT_EQ((*reply)[3], 0);
    EXPECT_EQ(U32At(*reply, 4), 0u);
    EXPECT_EQ(U32At(*reply, 8), 0u);
    EXPECT_EQ(U32At(*reply, 12), ntohl(::inet_addr("192.168.1.10")));
    EXPECT_EQ(U32At(*reply, 24), 0x12345678u);
    EXPECT_EQ(U32At(*reply, 28), 0x9ABCDEF0u);
    for (size_t at : {16u, 32u, 40u}) {
        EXPECT_EQ(U32At(*reply, at), 1700000000u + 2208988800u) << at;
        EXPECT_EQ(U32At(*reply, at + 4), 0x40000000u) << at;
    }
}

TEST(SntpResponder, VersionIsEchoedUpToThreeAndVersionZeroIsDropped) {
    struct Case {
        unsigned requestVersion, replyVersion;  // reply version 0: no reply
    };
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 3}, Case{7, 3}}) {
        SntpResponder responder(0);
        auto reply = responder.Answer(Request(kClient(0, c.requestVersion), 1, 1), SntpClock{0, 0});
        ASSERT_EQ(reply.has_value(), c.replyVersion != 0) << c.requestVersion;
        if (!reply) continue;
        EXPECT_EQ(((*reply)[0] >> 3) & 7, c.replyVersion) << c.requestVersion;
        EXPECT_EQ((*reply)[0] & 0xC7, 0x04) << c.requestVersion;
    }
}

TEST(SntpResponder, OnlyFullClientRequestsAreAnswered) {
    SntpResponder responder(0);
    const SntpClock now{1700000000, 1};
    for (uint8_t mode : {0, 1, 2, 4, 5, 6, 7})
        EXPECT_FALSE(responder.Answer(Request(static_cast<uint8_t>(0x20 | mode), 1, 1), now)) << int(mode);
    auto shortRequest = Request(kClient(0, 4), 1, 1);
    shortRequest.resize(47);
    EXPECT_FALSE(responder.Answer(shortRequest, now));
    EXPECT_FALSE(responder.Answer({}, now));
    // A reply of this server sent back to it is never answered: it is mode 4.
    auto reply = responder.Answer(Request(kClient(0, 4), 1, 1), now);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(responder.Answer(*reply, now));
}

TEST(SntpResponder, RequestsCarryingOneOfTheLastTenReplyFractionsAreDropped) {
    SntpResponder responder(0);
    auto ms = [](unsigned m) { return SntpClock{1700000000, m}; };
    ASSERT_TRUE(responder.Answer(Request(kClient(0, 3), 5, 77), ms(100)));
    // A reflected reply turned into a request carries our fraction for 100 ms.
    EXPECT_FALSE(responder.Answer(Request(kClient(0, 3), 5, MillisecondFraction(100)), ms(300)));
    for (unsigned m = 1; m <= 9; ++m) ASSERT_TRUE(responder.Answer(Request(kClient(0, 3), 5, m), ms(200 + m)));
    EXPECT_FALSE(responder.Answer(Request(kClient(0, 3), 5, MillisecondFraction(100)), ms(400)));
    // The tenth later reply pushes the 100 ms fraction out of the ring.
    ASSERT_TRUE(responder.Answer(Request(kClient(0, 3), 5, 10), ms(210)));
    EXPECT_TRUE(responder.Answer(Request(kClient(0, 3), 5, MillisecondFraction(100)), ms(500)));
}

TEST(SntpResponder, ZeroTransmitTimeIsAnsweredBeforeAnyReply) {
    // Minimal clients send an all-zero request apart from the first byte; the
    // empty ring must not mistake them for our own replies.
    SntpResponder responder(0);
    EXPECT_TRUE(responder.Answer(Request(0x1B, 0, 0), SntpClock{1700000000, 7}));
}

}  // namespace
}  // namespace quilo
