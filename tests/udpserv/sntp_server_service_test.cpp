// The SNTP server as a running service in a private network namespace, asked
// by the sntp client and by hand-made packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "console_recorder.h"
#include "core/console_messages.h"
#include "core/service_table.h"
#include "testkit/test_environment.h"
#include "udp_test_network.h"
#include "udpserv/sntp_server.h"

namespace quilo {
namespace {

using Bytes = std::vector<uint8_t>;

class SntpServerService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        test::ResetProcessSettings();
        SetServiceEntry(kSntp, SntpServerThread);
        ASSERT_TRUE(StartService(kSntp));
    }
    void TearDown() override {
        if (ServiceRunning(kSntp)) StopServices(true);
    }
};

TEST_F(SntpServerService, SntpClientReportsASaneOffsetAndTheClientIsReported) {
    ASSERT_EQ(test::RunCommand("command -v sntp >/dev/null"), 0) << "sntp is missing";
    test::ConsoleRecorder console;
    // "2026-12-12 17:39:14.435999 (+0000) -0.000044 +/- 1.000212 127.0.0.1 s10 no-leap"
    const std::string output = test::CommandOutput("sntp -t 5 127.0.0.1 2>&1");
    std::istringstream words(output.substr(output.find(')') + 1));
    double offset = 1e9;
    std::string plusMinus, error, server, stratum;
    words >> offset >> plusMinus >> error >> server >> stratum;
    EXPECT_LT(std::fabs(offset), 1.0) << output;
    EXPECT_EQ(server, "127.0.0.1") << output;
    EXPECT_EQ(stratum, "s10") << output;

    ASSERT_TRUE(test::WaitUntil([&] { return !console.OfType(kMsgSntpClient).empty(); }));
    const auto event = console.OfType(kMsgSntpClient).front().data;
    ASSERT_EQ(event.size(), 16u);
    EXPECT_STREQ(reinterpret_cast<const char*>(event.data()), "127.0.0.1");
    EXPECT_TRUE(test::WaitUntil([&] { return console.HasLogLine("SNTP Srv Inf: Client 127.0.0.1 request"); }));
}

// A server packet (mode 4) and a looped-back reply get nothing; the client
// request sent after them is the only one answered.
TEST_F(SntpServerService, ServerPacketsAndLoopedRepliesAreNotAnswered) {
    auto client = test::UdpClientSocket();
    Bytes request(48, 0);
    request[0] = 0x23;  // LI 0, VN 4, mode 3
    request[47] = 0x11;
    test::SendDatagram(client.get(), request, "127.0.0.1", 123);
    auto reply = test::ReceiveDatagram(client.get(), 10000);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 48u);
    EXPECT_EQ((*reply)[0], 0x1C);
    EXPECT_EQ((*reply)[31], 0x11);  // originate = our transmit time

    Bytes looped = *reply;
    looped[0] = 0x1B;  // as if a client had sent our own transmit time
    Bytes server = request;
    server[0] = 0x24;  // mode 4
    server[47] = 0x22;
    test::SendDatagram(client.get(), looped, "127.0.0.1", 123);
    test::SendDatagram(client.get(), server, "127.0.0.1", 123);
    request[47] = 0x33;
    test::SendDatagram(client.get(), request, "127.0.0.1", 123);
    reply = test::ReceiveDatagram(client.get(), 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[31], 0x33) << "a looped reply or a server packet was answered";
}

TEST_F(SntpServerService, StopWakesTheThreadWhichTracesItsEnd) {
    test::TraceCapture traces;
    StopServices(true);
    EXPECT_TRUE(traces.Contains("Thread Inf: SNTP thread ends here\n"));
}

}  // namespace
}  // namespace quilo
