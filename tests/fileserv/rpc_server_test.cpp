// The RPC layer on loopback: an echo program and the portmapper on ephemeral
// ports, driven by hand-made calls over TCP and UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <random>
#include <thread>

#include "fileserv/portmap.h"
#include "fileserv/rpc_server.h"
#include "rpc_test_client.h"
#include "testkit/test_environment.h"

namespace quilo::fileserv {
namespace {

using namespace test;
using quilo::test::WaitUntil;

// The echo program's number, the slot index that Slot and BusyConnections take for it, and the
// number of connections Bind is given per slot.
constexpr uint32_t kEcho = 100005;
constexpr int kEchoSlot = 5;
constexpr int kSlots = 3;

class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const in_addr_t loopback = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose free ports; SetUp requires Bind to return 3.
        ASSERT_EQ(server_.Bind(&echo_, loopback, 0, kTransportStream | kTransportDatagram, kSlots), 3);
        // The chosen ports are read back from the slot, since they are known only after binding.
        tcp_ = server_.Slot(kEchoSlot).streamPort;
        udp_ = server_.Slot(kEchoSlot).datagramPort;
    }

    // A NULL call on a fresh connection is answered: the server still works.
    void ExpectAlive() {
        // Distinct xids tie each reply to this very call.
        EXPECT_EQ(TcpCall(tcp_, Call(77, kEcho, 1, 0)), Accepted(77, 0));
        EXPECT_EQ(UdpCall(udp_, Call(78, kEcho, 1, 0)), Accepted(78, 0));
    }

    EchoProgram echo_{kEcho};
    CRPCServer server_;
    uint16_t tcp_ = 0, udp_ = 0;
};

// Builds an AUTH_SYS credential, flavour 1, wrapped as an opaque: a stamp word, a name of
// nameLength bytes, two zero ids and gidCount group words. The cases accept an 8-byte name with 3
// groups and deny a 300-byte name or 17 groups.
Bytes AuthSys(uint32_t nameLength, uint32_t gidCount) {
    Xdr body;
    body.U32(12345).Opaque(Bytes(nameLength, 'h')).U32(0).U32(0).U32(gidCount);
    for (uint32_t i = 0; i < gidCount; ++i) body.U32(i);
    return Xdr().U32(1).Opaque(body.bytes).bytes;
}

// An empty `reply` means the server must stay silent for this message.
struct CallCase {
    const char* name;
    Bytes message;
    std::optional<Words> reply;  // none: no answer at all
};

std::vector<CallCase> CallCases() {
    // `none` is an AUTH_NONE credential or verifier: flavour 0, length 0.
    const Bytes none = Xdr().U32(0).U32(0).bytes;
    // A 40-byte NULL call cut short by two cases: 16 bytes ends just after the program, 38 bytes
    // ends inside the verifier.
    Bytes header = Call(9, kEcho, 1, 0);
    // Accepted statuses follow ONC RPC: 0 success, 1 program unavailable, 2 version mismatch with
    // low and high, 3 procedure unavailable, 4 garbage arguments, 5 system error. Denied {0, 2, 2}
    // is an RPC version mismatch for 2..2, and {1, 1} and {1, 3} are a bad credential and a bad
    // verifier.
    return {
        {"NULL", Call(1, kEcho, 1, 0), Accepted(1, 0)},
        {"echo", Call(2, kEcho, 2, 1, Xdr().Opaque({'a', 'b', 'c'}).bytes), Accepted(2, 0, {3, 0x61626300})},
        {"program 100001 is not served", Call(3, 100001, 1, 0), Accepted(3, 1)},
        {"program 99999 is outside the slots", Call(4, 99999, 1, 0), Accepted(4, 1)},
        {"program 100014, an empty slot", Call(5, 100014, 1, 0), Accepted(5, 1)},
        {"version 7: PROG_MISMATCH 1..3", Call(6, kEcho, 7, 0), Accepted(6, 2, {1, 3})},
        {"procedure 9: PROC_UNAVAIL", Call(7, kEcho, 1, 9), Accepted(7, 3)},
        {"opaque length beyond the record", Call(8, kEcho, 1, 1, Xdr().U32(64).U32(1).bytes), Accepted(8, 4)},
        {"opaque length 0xffffffff", Call(8, kEcho, 1, 1, Xdr().U32(0xffffffff).bytes), Accepted(8, 4)},
        {"header cut after the program", Bytes(header.begin(), header.begin() + 16), Accepted(9, 4)},
        {"header cut inside the verifier", Bytes(header.begin(), header.end() - 2), Accepted(9, 4)},
        {"a REPLY is never answered", Xdr().U32(10).U32(1).U32(0).U32(0).U32(0).U32(0).bytes, std::nullopt},
        {"message type 7", Xdr().U32(10).U32(7).U32(2).bytes, std::nullopt},
        {"empty record", {}, std::nullopt},
        {"4-byte record", Xdr().U32(11).bytes, std::nullopt},
        {"RPC version 3", Call(12, kEcho, 1, 0, {}, 3), Denied(12, {0, 2, 2})},
        {"4000-byte credential", CallWithAuth(13, kEcho, Xdr().U32(1).U32(4000).Raw(Bytes(4000)).bytes, none),
         Denied(13, {1, 1})},
        {"4 GiB credential", CallWithAuth(14, kEcho, Xdr().U32(0).U32(0xffffffff).bytes, none), Denied(14, {1, 1})},
        {"credential flavour 6", CallWithAuth(15, kEcho, Xdr().U32(6).U32(0).bytes, none), Denied(15, {1, 1})},
        {"verifier flavour 9", CallWithAuth(16, kEcho, none, Xdr().U32(9).U32(0).bytes), Denied(16, {1, 3})},
        {"500-byte verifier", CallWithAuth(17, kEcho, none, Xdr().U32(0).U32(500).Raw(Bytes(500)).bytes),
         Denied(17, {1, 3})},
        {"AUTH_SYS credential", CallWithAuth(18, kEcho, AuthSys(8, 3), none), Accepted(18, 0)},
        {"AUTH_SYS with a 300-byte name", CallWithAuth(19, kEcho, AuthSys(300, 0), none), Denied(19, {1, 1})},
        {"AUTH_SYS with 17 groups", CallWithAuth(20, kEcho, AuthSys(4, 17), none), Denied(20, {1, 1})},
        {"AUTH_SYS body with bytes left over",
         CallWithAuth(21, kEcho, Xdr().U32(1).Opaque(Xdr().U32(1).U32(0).U32(0).U32(0).U32(0).U32(9).bytes).bytes,
                      none),
         Denied(21, {1, 1})},
        {"credential body beyond the record", CallWithAuth(22, kEcho, Xdr().U32(0).U32(40).bytes, none),
         Accepted(22, 4)},
        {"a reply beyond the output buffer", Call(23, kEcho, 1, 2, Xdr().U32(200000).bytes), Accepted(23, 5)},
    };
}

// Every case on one kept-open connection, each followed by a NULL call on it:
// the answer (or silence) comes, and the connection still serves.
TEST_F(RpcServerTest, MalformedAndOrdinaryCallsOverTcpKeepTheConnection) {
    RpcTcpClient client;
    ASSERT_TRUE(client.Connect(tcp_));
    // Probe xids run from 1001 so they never equal a case's xid.
    uint32_t probe = 1000;
    for (const auto& c : CallCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.Send(Record(c.message)));
        // The probe goes out right behind the case without waiting, so the server must parse both
        // records from one connection in order.
        ASSERT_TRUE(client.Send(Record(Call(++probe, kEcho, 3, 0))));
        // A case's reply has to come before the probe's; for silent cases the next record read
        // must already be the probe's reply.
        if (c.reply) {
            auto reply = client.ReadRecord();
            ASSERT_TRUE(reply);
            EXPECT_EQ(ToWords(*reply), *c.reply);
        }
        auto next = client.ReadRecord();
        ASSERT_TRUE(next);
        EXPECT_EQ(ToWords(*next), Accepted(probe, 0));
    }
    ExpectAlive();
}

TEST_F(RpcServerTest, MalformedAndOrdinaryCallsOverUdp) {
    auto cases = CallCases();
    // Over UDP the last case asks for 70000 bytes, more than an IPv4 datagram can carry (65507
    // bytes of payload), so it still gets status 5.
    cases.back() = {"a reply beyond one datagram", Call(23, kEcho, 1, 2, Xdr().U32(70000).bytes), Accepted(23, 5)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Silent cases wait only 300 ms, and their nullopt is compared with the expected nullopt.
        EXPECT_EQ(UdpCall(udp_, c.message, "127.0.0.1", c.reply ? 3000 : 300), c.reply);
        EXPECT_EQ(UdpCall(udp_, Call(99, kEcho, 1, 0)), Accepted(99, 0));
    }
    // 60000 bytes fit one datagram: 6 header words plus 60000 / 4 = 15000 words of filler.
    auto large = UdpCall(udp_, Call(24, kEcho, 1, 2, Xdr().U32(60000).bytes));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->size(), 6u + 15000u);
}

// The reply must be a single last fragment whose mark is the top bit plus its length.
TEST_F(RpcServerTest, TcpRepliesCarryTheLastFragmentMarkAndTheCallerIsNamed) {
    RpcTcpClient client;
    ASSERT_TRUE(client.Connect(tcp_));
    ASSERT_TRUE(client.Send(Record(Call(5, kEcho, 1, 3))));
    uint32_t mark = 0;
    auto reply = client.ReadRecord(5000, &mark);
    ASSERT_TRUE(reply);
    EXPECT_EQ(mark, 0x80000000u | reply->size());
    // Procedure 3 echoes the caller's address as an opaque: length 9, then 12 bytes with padding.
    EXPECT_EQ(ToWords(*reply), Accepted(5, 0, {9, 0x3132372e, 0x302e302e, 0x31000000}));  // "127.0.0.1"
    // Over UDP the datagram begins with the xid: no mark.
    EXPECT_EQ(UdpCall(udp_, Call(6, kEcho, 1, 0)), Accepted(6, 0));
}

TEST_F(RpcServerTest, FragmentedSplitAndBatchedCallsAreAllAnswered) {
    // The call is 40 header bytes, a length word and 1000 bytes, 1044 in all; the reply carries
    // the length and 250 words of 'x'.
    const Bytes echo = Call(31, kEcho, 1, 1, Xdr().Opaque(Bytes(1000, 'x')).bytes);
    Words echoed = Accepted(31, 0, {1000});
    for (int i = 0; i < 250; ++i) echoed.push_back(0x78787878);

    RpcTcpClient client;
    ASSERT_TRUE(client.Connect(tcp_));
    // One call in three fragments, cut inside the header and inside the data.
    ASSERT_TRUE(client.Send(Fragments(echo, {10, 500})));
    auto reply = client.ReadRecord();
    ASSERT_TRUE(reply);
    EXPECT_EQ(ToWords(*reply), echoed);

    // Two calls in one segment.
    Bytes two = Record(Call(32, kEcho, 1, 0));
    // Both records go out in one send, so one read on the server side may hold two calls.
    const Bytes second = Record(Call(33, kEcho, 1, 0));
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(client.Send(two));
    EXPECT_EQ(ToWords(*client.ReadRecord()), Accepted(32, 0));
    EXPECT_EQ(ToWords(*client.ReadRecord()), Accepted(33, 0));

    // One call spread over many small segments, with empty fragments among them.
    const int on = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const Bytes spread = Fragments(echo, {0, 7, 0, 300, 1});
    // With TCP_NODELAY set above, 37-byte pieces leave as separate segments; the fragments are 0,
    // 7, 0, 300, 1 and the rest.
    for (size_t at = 0; at < spread.size(); at += 37) {
        const size_t end = std::min(spread.size(), at + 37);
        ASSERT_TRUE(client.Send(Bytes(spread.begin() + at, spread.begin() + end)));
        // A 1 ms pause every eight pieces (296 bytes) spreads the record over many reads on the
        // server side.
        if (at % (37 * 8) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reply = client.ReadRecord();
    ASSERT_TRUE(reply);
    EXPECT_EQ(ToWords(*reply), echoed);
}

TEST_F(RpcServerTest, RecordsBeyondTheInputBufferAndJunkCloseOnlyTheirConnection) {
    // The first two marks declare lengths past the input buffer; the third sends half the buffer
    // and then a last fragment of half plus one, one byte too many.
    const std::vector<Bytes> streams = {
        Xdr().U32(0x7fffffff).U32(1).bytes,                   // never allocated, never awaited
        Xdr().U32(0xffffffff).U32(1).bytes,
        Xdr().U32(kInputBufferSize / 2).Raw(Bytes(kInputBufferSize / 2)).U32(0x80000000u | (kInputBufferSize / 2 + 1)).bytes,
    };
    for (const auto& bytes : streams) {
        RpcTcpClient client;
        ASSERT_TRUE(client.Connect(tcp_));
        ASSERT_TRUE(client.Send(bytes));
        // Only the offending connection is closed; ExpectAlive then shows new TCP and UDP calls
        // are still served.
        EXPECT_TRUE(client.ClosedByPeer());
        ExpectAlive();
    }
    std::mt19937 rng(7);
    // Random bytes to both transports with results ignored; only the final ExpectAlive decides the
    // test.
    for (int round = 0; round < 20; ++round) {
        Bytes junk(1 + rng() % 3000);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        RpcTcpClient client;
        ASSERT_TRUE(client.Connect(tcp_));
        client.Send(junk);
        auto datagram = UdpCall(udp_, junk, "127.0.0.1", 50);
        (void)datagram;
    }
    ExpectAlive();
}

TEST_F(RpcServerTest, AStalledRecordDoesNotDelayAnotherClient) {
    RpcTcpClient stalled;
    ASSERT_TRUE(stalled.Connect(tcp_));
    const Bytes call = Record(Call(41, kEcho, 1, 0));
    // The first 10 bytes are the 4-byte mark and 6 bytes of the message.
    ASSERT_TRUE(stalled.Send(Bytes(call.begin(), call.begin() + 10)));
    // Waiting until the server counts the connection busy makes the next calls truly overlap the
    // stall.
    ASSERT_TRUE(WaitUntil([&] { return server_.BusyConnections(kEchoSlot) == 1; }));
    // Answered while the first still stalls in the middle of its record.
    EXPECT_EQ(TcpCall(tcp_, Call(42, kEcho, 1, 0)), Accepted(42, 0));
    EXPECT_EQ(UdpCall(udp_, Call(43, kEcho, 1, 0)), Accepted(43, 0));
    ASSERT_TRUE(stalled.Send(Bytes(call.begin() + 10, call.end())));
    // The stalled call is answered once its remaining bytes arrive.
    EXPECT_EQ(ToWords(*stalled.ReadRecord()), Accepted(41, 0));
}

TEST_F(RpcServerTest, AConnectionBeyondTheSlotsIsClosedAtOnce) {
    // Each client completes a call, so its connection surely holds a slot before the extra one
    // connects.
    RpcTcpClient clients[kSlots];
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect(tcp_));
        ASSERT_TRUE(client.Send(Record(Call(51, kEcho, 1, 0))));
        ASSERT_TRUE(client.ReadRecord());
    }
    RpcTcpClient extra;
    ASSERT_TRUE(extra.Connect(tcp_));
    // With all kSlots taken, the fourth connection is closed straight away.
    EXPECT_TRUE(extra.ClosedByPeer());
    // A freed slot serves the next connection.
    clients[0].Close();
    // The next call waits for the server to see the close, or it could still find every slot
    // taken.
    ASSERT_TRUE(WaitUntil([&] { return server_.BusyConnections(kEchoSlot) == kSlots - 1; }));
    EXPECT_EQ(TcpCall(tcp_, Call(52, kEcho, 1, 0)), Accepted(52, 0));
}

TEST_F(RpcServerTest, AJunkStormLeavesNoDescriptorBehind) {
    ExpectAlive();
    // The baseline is counted only after the server has closed every connection it holds.
    ASSERT_TRUE(WaitUntil([&] { return server_.BusyConnections(kEchoSlot) == 0; }));
    const int before = OpenDescriptors();
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        RpcTcpClient client;
        // A failed connect is skipped rather than failing the test.
        if (!client.Connect(tcp_)) continue;
        Bytes junk(1 + rng() % 64);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        client.Send(junk);
    }
    // Junk still queued for accepting may fill the slots for a moment.
    EXPECT_TRUE(WaitUntil([&] { return TcpCall(tcp_, Call(78, kEcho, 1, 0)).has_value(); }, 10000));
    // Once the junk connections are gone the count must drop back to at most the baseline.
    EXPECT_TRUE(WaitUntil(
        [&] { return server_.BusyConnections(kEchoSlot) == 0 && OpenDescriptors() <= before; }, 10000))
        << OpenDescriptors() << " > " << before;
    ExpectAlive();
}

TEST_F(RpcServerTest, ClosingEndsBusyAndStalledConnections) {
    RpcTcpClient stalled[kSlots];
    for (auto& client : stalled) {
        ASSERT_TRUE(client.Connect(tcp_));
        // The mark announces a last fragment of 0x100 bytes, but only 4 follow, so each connection
        // stays busy in the middle of a record.
        ASSERT_TRUE(client.Send(Xdr().U32(0x80000100).U32(1).bytes));
    }
    ASSERT_TRUE(WaitUntil([&] { return server_.BusyConnections(kEchoSlot) == kSlots; }));
    // Close must end connections even while they wait inside a record.
    server_.Close();
    for (auto& client : stalled) EXPECT_TRUE(client.ClosedByPeer(1000));
    // After Close nothing accepts on the port, so a call gets no reply.
    EXPECT_FALSE(TcpCall(tcp_, Call(1, kEcho, 1, 0)));
}

}  // namespace
}  // namespace quilo::fileserv
