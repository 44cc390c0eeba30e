// The DHCP thread on its real port 67 inside a private network namespace
// with two veth pairs: qa0/qa1 stay with the server, their peers qb0/qb1 go
// to a named client namespace that the test creates and deletes.
#include "dhcp/server/dhcp_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_answer.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"
#include "platform/unique_fd.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::AnswerOptions;
using test::DhcpPacketBuilder;
using test::FindAnswerOption;
using test::Ip;
using test::LogCapture;

class DhcpThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        test::ResetProcessSettings();
        // The pid in the name keeps namespaces of concurrent runs apart.
        clientNs_ = "quilo-dhcp-" + std::to_string(::getpid());
        // Opened after entering the private namespace, so EnterClientNamespace(false) returns to
        // it.
        serverNsFd_ = UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(test::RunCommand("ip netns add " + clientNs_), 0);
        // Set only after the add succeeds, so TearDown deletes only a namespace that exists.
        nsCreated_ = true;
        const std::string in = "ip netns exec " + clientNs_ + " ";
        ASSERT_EQ(test::RunCommand("ip link add qa0 type veth peer name qb0 && "
                                      "ip link add qa1 type veth peer name qb1 && "
                                      "ip link set qb0 netns " + clientNs_ + " && ip link set qb1 netns " + clientNs_ +
                                      " && ip addr add 10.50.0.1/24 dev qa0 && ip addr add 10.51.0.1/24 dev qa1 && "
                                      "ip link set qa0 up && ip link set qa1 up && " +
                                      in + "ip addr add 10.50.0.200/24 dev qb0 && " +
                                      in + "ip addr add 10.51.0.200/24 dev qb1 && " +
                                      in + "ip link set qb0 up && " + in + "ip link set qb1 up"),
                  0);
        IniPath = dir_.File("Quilo.ini");
        // Only the DHCP service is enabled.
        UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskDhcp; });
    }
    void TearDown() override {
        // The service is stopped before its namespace's client side is deleted.
        if (started_) StopServices(true);
        if (nsCreated_) test::RunCommand("ip netns del " + clientNs_);
    }
    // Sockets made while in the client namespace stay there.
    void EnterClientNamespace(bool enter) {
        if (enter) {
            // The path is the mount created by "ip netns add".
            UniqueFd client(::open(("/run/netns/" + clientNs_).c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::setns(client.get(), CLONE_NEWNET), 0);
        } else {
            ASSERT_EQ(::setns(serverNsFd_.get(), CLONE_NEWNET), 0);
        }
    }
    void Start(const std::string& dhcpSection) {
        dir_.Write("Quilo.ini", "[DHCP]\nDHCP_IP_Pool=10.50.0.100\nDHCP_PoolSize=20\nDHCP_IP_Mask=255.255.255.0\n"
                                "DHCP_LeaseTime=60\n" + dhcpSection);
        // Local addresses are read again here so they include qa0 and qa1 configured in SetUp.
        RefreshLocalAddresses();
        SetServiceEntry(kDhcp, dhcpThread);
        ASSERT_TRUE(StartService(kDhcp));
        started_ = true;
        EnterClientNamespace(true);
        client_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Only client_ is bound to qb0, so the DISCOVER leaves through that link. SO_REUSEADDR
        // lets the listeners share port 68, and 3 is the length of the device name.
        int on = 1;
        ::setsockopt(client_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ::setsockopt(client_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(client_.get(), SOL_SOCKET, SO_BINDTODEVICE, "qb0", 3);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(68);
        ASSERT_EQ(::bind(client_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        // Two listeners for the broadcasts, one per client end.
        for (const char* device : {"qb0", "qb1"}) {
            UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, device, 3);
            ::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
            listeners_.push_back(std::move(s));
        }
        // Back in the server namespace, so later commands and sockets belong there.
        EnterClientNamespace(false);
        SleepMs(1200);  // the thread's start pause
    }
    void Send(const std::vector<uint8_t>& datagram) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(67);
        server.sin_addr.s_addr = INADDR_BROADCAST;
        ::sendto(client_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&server),
                 sizeof server);
    }
    // Answers arriving on either client end within the wait.
    std::vector<std::vector<uint8_t>> Receive(size_t wanted, int waitMs = 4000) {
        std::vector<std::vector<uint8_t>> answers;
        const int64_t deadline = MonotonicMs() + waitMs;
        // Each pass waits up to 50 ms per listener, so a pass can run about 100 ms past the
        // deadline.
        while (answers.size() < wanted && MonotonicMs() < deadline) {
            for (auto& s : listeners_) {
                // A nonzero result means the socket did not become readable within 50 ms.
                if (WaitForAny({Waitable::Readable(s.get())}, 50) != 0) continue;
                std::vector<uint8_t> buffer(2048);
                ssize_t n = ::recv(s.get(), buffer.data(), buffer.size(), 0);
                if (n > 0) answers.emplace_back(buffer.begin(), buffer.begin() + n);
            }
        }
        return answers;
    }
    test::TempDir dir_;
    UniqueFd client_;
    std::vector<UniqueFd> listeners_;
    bool started_ = false;
    bool nsCreated_ = false;
    std::string clientNs_;
    UniqueFd serverNsFd_;
};

// One broadcast DISCOVER is answered once through each local interface. Both offers carry the
// first pool address but different server identifiers.
TEST_F(DhcpThreadTest, TwoLocalAddressesGiveTwoBroadcastOffers) {
    LogCapture log;
    Start("");
    Send(DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(1).Build());
    auto answers = Receive(2);
    ASSERT_EQ(answers.size(), 2u);
    std::set<std::string> identifiers;
    for (const auto& a : answers) {
        auto id = FindAnswerOption(AnswerOptions(a), 54)->payload;
        uint32_t address;
        std::memcpy(&address, id.data(), 4);
        identifiers.insert(DottedAddress(address));
        EXPECT_EQ(test::AnswerAddressAt(a, bootp::kYiaddr), Ip("10.50.0.100"));
    }
    EXPECT_EQ(identifiers, (std::set<std::string>{"10.50.0.1", "10.51.0.1"}));
    // The line follows the send, so it may land just after the answer arrives.
    EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("DHCP Inf: Broadcasting through local interface [10.50.0.1]"); }));
    EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("DHCP Inf: Broadcasting through local interface [10.51.0.1]"); }));
}

TEST_F(DhcpThreadTest, FilterChainDropsWhatItShould) {
    LogCapture log;
    // Filter 2 with mask FF:FF:FF:00:00:00 accepts only MACs starting 01:02:03.
    Start("DHCP_ProcMacFilter=2\nDHCP_MacFilter1=01:02:03:00:00:00|FF:FF:FF:00:00:00\n");
    auto own = InterfaceHardwareAddress("qa0");
    ASSERT_TRUE(own);
    char ownText[24];
    // Uppercase hex, to match the MAC text in the log line.
    std::snprintf(ownText, sizeof ownText, "%02X:%02X:%02X:%02X:%02X:%02X", (*own)[0], (*own)[1], (*own)[2],
                  (*own)[3], (*own)[4], (*own)[5]);
    // Sent in order: a 235-byte datagram, a packet naming another server, a reply-type packet, the
    // server's own MAC, a MAC outside the accept list, and one valid request. Only the last should
    // be answered.
    Send(std::vector<uint8_t>(235, 1));
    Send(DhcpPacketBuilder().Mac("01:02:03:AA:BB:CC").Type(1).Sname("otherhost").Build());
    Send(DhcpPacketBuilder().Mac("01:02:03:AA:BB:CC").Type(1).Op(2).Build());
    Send(DhcpPacketBuilder().Mac(ownText).Type(1).Build());
    Send(DhcpPacketBuilder().Mac("01:02:04:AA:BB:CC").Type(1).Build());
    Send(DhcpPacketBuilder().Mac("01:02:03:AA:BB:CC").Type(1).Build());
    auto answers = Receive(2, 8000);
    ASSERT_EQ(answers.size(), 2u);  // only the last one, through both interfaces
    EXPECT_TRUE(log.Contains("DHCP Err: Recv message truncated; length was 235"));
    EXPECT_TRUE(log.Contains("DHCP Inf: Packet addressed to otherhost"));
    EXPECT_TRUE(log.Contains(" Request 2 not processed"));
    EXPECT_TRUE(log.Contains(std::string("DHCP Inf: Quilo's own interface MAC ") + ownText + " : ignoring request"));
    EXPECT_TRUE(log.Contains("DHCP Inf: Not in accept list MAC 01:02:04:AA:BB:CC : ignoring request"));
}

// Short datagrams are dropped at once, not with a pause each: forty of them
// ahead of a DISCOVER leave it answered within the usual wait (a pause of
// half a second each would hold it for twenty seconds).
TEST_F(DhcpThreadTest, ShortDatagramsDoNotHoldTheClientsBehindThem) {
    LogCapture log;
    Start("");
    // Lengths 20 to 59, all shorter than the fixed header.
    for (int i = 0; i < 40; ++i) Send(std::vector<uint8_t>(static_cast<size_t>(20 + i), 1));
    Send(DhcpPacketBuilder().Mac("02:00:00:00:20:01").Type(1).Build());
    EXPECT_EQ(Receive(2, 8000).size(), 2u);
    EXPECT_EQ(log.Count("DHCP Err: Recv message truncated; length was"), 40);
}

TEST_F(DhcpThreadTest, StormOfBadDatagramsLeavesTheServerAnswering) {
    LogCapture log;
    Start("");
    // A fixed seed keeps the storm the same on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        auto packet = DhcpPacketBuilder().Mac("02:00:00:00:10:01").Type(1).Build();
        // One third are short packets with random option bytes, one third are 500 class-id options
        // each claiming 255 bytes, and one third fill 1500 bytes with alternating 0 and 1.
        if (i % 3 == 0) {
            packet.resize(236 + random() % 40);
            for (size_t b = 240; b < packet.size(); ++b) packet[b] = static_cast<uint8_t>(random());
        } else if (i % 3 == 1) {
            packet.resize(240);
            for (int k = 0; k < 500; ++k) packet.insert(packet.end(), {60, 255});  // lying lengths
        } else {
            packet.resize(1500);
            for (size_t b = 240; b < packet.size(); ++b) packet[b] = b % 2 ? 1 : 0;  // huge option count
        }
        // Op 1 marks each as a request, so it gets past the reply check and into option parsing.
        packet[0] = 1;
        Send(packet);
    }
    Receive(1000, 3000);  // drain what the storm produced
    Send(DhcpPacketBuilder().Mac("02:00:00:00:10:02").Type(1).Build());
    // Answers to the storm may still be arriving on a busy machine: look past
    // them for the new client's offer.
    bool offered = false;
    const int64_t deadline = MonotonicMs() + 8000;
    while (!offered && MonotonicMs() < deadline)
        for (const auto& a : Receive(1, static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 1))))
            offered |= a.size() > 16 && a[bootp::kChaddr + 5] == 0x02 && a[bootp::kChaddr + 4] == 0x10;
    EXPECT_TRUE(offered);
    // The thread must still be running after the storm.
    EXPECT_TRUE(ServiceRunning(kDhcp));
}

TEST_F(DhcpThreadTest, PingTestSkipsAnAddressThatAnswers) {
    LogCapture log;
    // The client end now owns the first pool address, so it answers the ping.
    ASSERT_EQ(test::RunCommand("ip netns exec " + clientNs_ + " ip addr add 10.50.0.100/24 dev qb0"), 0);
    // Ping testing is enabled in the settings before the service starts.
    UpdateSettings([&](SettingsImage& s) { s.DHCP_PingAddress = 1; });
    Start("");
    Send(DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(1).Build());
    auto answers = Receive(1, 10000);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(test::AnswerAddressAt(answers[0], bootp::kYiaddr), Ip("10.50.0.101"));
    EXPECT_TRUE(log.Contains("DHCP Inf: Suppress pingable address 10.50.0.100"));
}

}  // namespace
}  // namespace quilo
