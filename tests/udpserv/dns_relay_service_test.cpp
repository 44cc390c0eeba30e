// The DNS relay as a running service, asked by dig and by hand-made
// datagrams, inside a private network namespace whose hosts file the test
// writes. Two veth ends carry 10.1.0.1/24 and 10.2.0.1/24, so a sender's
// subnet decides the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "console_recorder.h"
#include "core/console_messages.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "testkit/test_environment.h"
#include "udp_test_network.h"
#include "udpserv/dns_relay.h"

namespace quilo {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kHosts =
    "127.0.0.1 localhost\n"
    "10.1.0.7 both.test\n"
    "10.2.0.8 both.test\n"
    "10.9.0.5 outside.test\n";

class DnsRelayService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::EnterPrivateNetworkWithHosts(dir_.File("hosts"), kHosts))
            GTEST_SKIP() << "needs root for network and mount namespaces";
        ASSERT_EQ(test::RunCommand("command -v dig >/dev/null"), 0) << "dig (bind9-dnsutils) is missing";
        ASSERT_EQ(test::RunCommand("ip link add qa type veth peer name qb && ip addr add 10.1.0.1/24 dev qa && "
                                      "ip addr add 10.2.0.1/24 dev qb && ip link set qa up && ip link set qb up"),
                  0);
        test::ResetProcessSettings();
        SetServiceEntry(kDns, DnsRelayThread);
        ASSERT_TRUE(StartService(kDns));
    }
    void TearDown() override {
        if (ServiceRunning(kDns)) StopServices(true);
    }

    static std::string Dig(const std::string& arguments) {
        return test::CommandOutput("dig +time=2 +tries=1 " + arguments + " 2>&1");
    }

    test::TempDir dir_;
};

TEST_F(DnsRelayService, DigGetsTheAddressInItsOwnSubnetAndTheFirstOtherwise) {
    test::ConsoleRecorder console;
    EXPECT_EQ(Dig("+noedns +short @10.1.0.1 -b 10.1.0.1 both.test A"), "10.1.0.7\n");
    EXPECT_EQ(Dig("+noedns +short @10.2.0.1 -b 10.2.0.1 both.test A"), "10.2.0.8\n");
    EXPECT_EQ(Dig("+noedns +short @127.0.0.1 outside.test"), "10.9.0.5\n");
    // An NS question is answered with an A record too.
    EXPECT_EQ(Dig("+noedns +noall +answer @10.2.0.1 -b 10.2.0.1 both.test NS"), "both.test.\t\t300\tIN\tA\t10.2.0.8\n");

    ASSERT_TRUE(test::WaitUntil([&] { return console.OfType(kMsgDnsAnswer).size() == 4; }));
    const auto event = console.OfType(kMsgDnsAnswer)[0].data;
    ASSERT_EQ(event.size(), 1089u);
    EXPECT_STREQ(reinterpret_cast<const char*>(event.data()), "both.test");
    EXPECT_STREQ(reinterpret_cast<const char*>(event.data() + 1025), "10.1.0.7");
    EXPECT_TRUE(console.HasLogLine("DNS  Inf: Answered [both.test] = [10.2.0.8]"));
    EXPECT_TRUE(console.HasLogLine("DNS  Inf: Answered [outside.test] = [10.9.0.5]"));
}

// The relay keeps no answers: a hosts file changed between two queries shows
// in the second reply (the file is rewritten in place, as the bind mount needs).
TEST_F(DnsRelayService, ChangedHostsFileShowsInTheNextReply) {
    EXPECT_EQ(Dig("+noedns +short @127.0.0.1 outside.test"), "10.9.0.5\n");
    dir_.Write("hosts", "127.0.0.1 localhost\n10.9.0.6 outside.test\n");
    EXPECT_EQ(Dig("+noedns +short @127.0.0.1 outside.test"), "10.9.0.6\n");
    dir_.Write("hosts", "127.0.0.1 localhost\n");
    EXPECT_EQ(Dig("+noedns +short @127.0.0.1 outside.test"), "");
}

TEST_F(DnsRelayService, UnknownNameGetsRcode4AndRefusedQueriesGetNothing) {
    test::ConsoleRecorder console;
    const std::string unknown = Dig("+noedns @127.0.0.1 nothing.invalid A");
    EXPECT_NE(unknown.find("status: NOTIMP"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find("ANSWER: 0"), std::string::npos) << unknown;

    for (const char* refused : {"+time=1 +noedns @127.0.0.1 both.test MX",
                                "+time=1 +noedns +opcode=status @127.0.0.1 both.test A"}) {
        const std::string output = Dig(refused);
        EXPECT_NE(output.find("timed out"), std::string::npos) << refused << "\n" << output;
    }
    EXPECT_TRUE(test::WaitUntil([&] { return console.HasLogLine("DNS  Warn: Complex request ignored"); }));
    EXPECT_TRUE(console.OfType(kMsgDnsAnswer).empty());
}

// Plain dig (with EDNS) and the AAAA question a resolver asks beside A get
// their replies at once (one try, no time-out): the A answer without OPT, and
// NOERROR without records for AAAA.
TEST_F(DnsRelayService, DigWithEdnsAndAaaaQuestionsAreAnswered) {
    const std::string a = Dig("@127.0.0.1 both.test A");
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    EXPECT_NE(a.find("both.test.\t\t300\tIN\tA\t10.1.0.7"), std::string::npos) << a;
    const std::string aaaa = Dig("@127.0.0.1 both.test AAAA");
    EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
    EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;
    const std::string unknown = Dig("@127.0.0.1 nothing.invalid AAAA");
    EXPECT_NE(unknown.find("status: NOTIMP"), std::string::npos) << unknown;
}

// Bad datagrams followed by one good query: the only reply that comes back is
// the good one's, and the service is still there to give it.
TEST_F(DnsRelayService, HostileDatagramsGetNoReplyAndDoNotStopTheService) {
    auto client = test::UdpClientSocket();
    const Bytes header = {0x66, 0x66, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    std::vector<Bytes> bad;
    bad.push_back({});
    bad.push_back({0x66});
    Bytes compressed = header;
    compressed.insert(compressed.end(), {0xC0, 0x0C, 0, 1, 0, 1});
    bad.push_back(compressed);
    Bytes runsOff = header;
    runsOff.insert(runsOff.end(), {63, 'a', 'b', 'c', 0, 0, 1, 0, 1});
    bad.push_back(runsOff);
    for (size_t nameLength : {1008u, 1024u, 1500u}) {
        Bytes longName = header;
        while (longName.size() < 12 + nameLength) {
            longName.push_back(50);
            longName.insert(longName.end(), 50, 'x');
        }
        longName.insert(longName.end(), {0, 0, 1, 0, 1});
        bad.push_back(longName);
    }
    std::mt19937 rng(8);
    for (int i = 0; i < 200; ++i) {
        Bytes random(rng() % 600);
        for (auto& b : random) b = static_cast<uint8_t>(rng());
        random[0] = random.size() > 1 ? 0x66 : random[0];  // never the good query's ID
        bad.push_back(random);
    }
    // In small batches, so that the socket's receive queue never overflows
    // and drops the probe.
    for (size_t first = 0, probe = 0; first < bad.size(); first += 20, ++probe) {
        for (size_t i = first; i < std::min(first + 20, bad.size()); ++i)
            test::SendDatagram(client.get(), bad[i], "127.0.0.1", 53);
        Bytes good = {0x77, static_cast<uint8_t>(probe), 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0,
                      9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};
        test::SendDatagram(client.get(), good, "127.0.0.1", 53);
        auto reply = test::ReceiveDatagram(client.get(), 10000);
        ASSERT_TRUE(reply) << "no reply to probe " << probe;
        ASSERT_GE(reply->size(), 2u);
        EXPECT_EQ((*reply)[0], 0x77) << "a hostile datagram was answered";
        EXPECT_EQ((*reply)[1], probe);
        EXPECT_EQ(reply->size(), good.size() + 16);
    }
    EXPECT_TRUE(ServiceRunning(kDns));
}

// Queries from many senders wait on the socket together and are taken in more
// than one batch: every answerable one is answered to its own sender, and the
// refused ones among them shift no reply onto the wrong sender.
TEST_F(DnsRelayService, QueriesWaitingTogetherEachGetTheirOwnReply) {
    constexpr int kSenders = 75;
    auto isRefused = [](int i) { return i % 4 == 3; };  // an MX question
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kSenders; ++i) clients.push_back(test::UdpClientSocket());
    for (int i = 0; i < kSenders; ++i) {
        const uint8_t qtype = isRefused(i) ? 15 : 1;
        Bytes query = {0x55, static_cast<uint8_t>(i), 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0,
                       4,    'b',  'o',  't',  'h',  4,    't',  'e',  's',  't', 0, 0, qtype, 0, 1};
        test::SendDatagram(clients[i].get(), query, "127.0.0.1", 53);
    }
    for (int i = 0; i < kSenders; ++i) {
        if (isRefused(i)) continue;
        auto reply = test::ReceiveDatagram(clients[i].get(), 10000);
        ASSERT_TRUE(reply) << "no reply to sender " << i;
        ASSERT_EQ(reply->size(), 27u + 16u) << "sender " << i;
        EXPECT_EQ((*reply)[0], 0x55);
        EXPECT_EQ((*reply)[1], i) << "another sender's reply";
        EXPECT_EQ((*reply)[7], 1) << "ANCOUNT";
        // 127.0.0.1 lies in neither result's subnet: the first result.
        EXPECT_EQ(Bytes(reply->end() - 4, reply->end()), (Bytes{10, 1, 0, 7})) << "sender " << i;
    }
    for (int i = 0; i < kSenders; ++i) {
        if (!isRefused(i)) continue;
        EXPECT_FALSE(test::ReceiveDatagram(clients[i].get(), 100)) << "sender " << i;
    }
}

TEST_F(DnsRelayService, StopWakesTheThreadWhichTracesItsEnd) {
    test::TraceCapture traces;
    StopServices(true);
    EXPECT_TRUE(traces.Contains("Thread Inf: DNS thread ends here\n"));
    EXPECT_FALSE(ServiceSocket(kDns));
}

}  // namespace
}  // namespace quilo
