// The service side of the console link, spoken to from a second socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "console_link_fixture.h"
#include "core/console_messages.h"
#include "core/settings.h"

namespace quilo::test {
namespace {

std::vector<uint8_t> Frame(std::initializer_list<uint8_t> bytes) { return bytes; }

TEST_F(ConsoleLinkTest, HandshakeAndFirstReplyByteForByte) {
    StartLink();
    ConsolePeer peer;
    ASSERT_TRUE(peer.Connect(port));

    auto hello = peer.ReadBytes(19);
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::vector<uint8_t>(hello->begin(), hello->begin() + 6), Frame({0x00, 0x11, 0x0C, 0, 0, 0}));
    EXPECT_EQ((*hello)[18], 0);
    Challenge theirs;
    std::copy(hello->begin() + 6, hello->begin() + 18, theirs.begin());

    const Challenge mine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(peer.SendBytes(HelloBytes(12, mine)));
    auto answer = peer.ReadBytes(19);
    ASSERT_TRUE(answer);
    // Byte i of the challenge XOR key[(13 * i) mod 9] with key "dorik5081".
    const std::string key = "dorik5081";
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ((*answer)[6 + i], mine[i] ^ static_cast<uint8_t>(key[(13 * i) % 9])) << "byte " << i;
    EXPECT_EQ(std::vector<uint8_t>(answer->begin(), answer->begin() + 6), Frame({0x00, 0x11, 0x0C, 0, 0, 0}));
    EXPECT_FALSE(Verified());

    ASSERT_TRUE(peer.SendBytes(HelloBytes(12, ApplyKey(theirs, key))));
    ASSERT_TRUE(WaitUntil(Verified));
    EXPECT_TRUE(traces.Contains("Verify Console/GUI parameters\n"));
    EXPECT_TRUE(traces.Contains("Version check OK\n"));

    // 214 without payload travels with one zero byte; 108 carries the mask.
    ASSERT_TRUE(peer.SendBytes(Frame({0x00, 0x05, 0xD6, 0, 0, 0, 0})));
    auto reply = peer.ReadBytes(10);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::vector<uint8_t>(reply->begin(), reply->begin() + 6), Frame({0x00, 0x08, 108, 0, 0, 0}));
    uint32_t mask;
    std::memcpy(&mask, reply->data() + 6, 4);
    EXPECT_EQ(mask, 0x1000u);
}

TEST_F(ConsoleLinkTest, RefusedConsolesLeaveTheServiceListening) {
    StartLink();
    struct Case {
        const char* what;
        std::string key;
        uint32_t version;
    };
    const Case cases[] = {{"wrong key", "guess", 12}, {"other version", "dorik5081", 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsolePeer refused;
        ASSERT_TRUE(refused.Connect(port));
        EXPECT_FALSE(refused.Handshake(c.key, c.version));
        EXPECT_TRUE(refused.ClosedByService());
        EXPECT_FALSE(Verified());
    }
    // The listener comes back about a second after each refusal.
    ConsolePeer accepted;
    ASSERT_TRUE(accepted.Connect(port));
    ASSERT_TRUE(accepted.Handshake());
    EXPECT_TRUE(WaitUntil(Verified));
}

TEST_F(ConsoleLinkTest, ChangedPasswordLocksOutTheBuiltInKey) {
    UpdateSettings([&](SettingsImage& s) { CopySettingText(s.QUILO_ConsolePassword, "s3cret"); });
    StartLink();
    ConsolePeer builtIn;
    ASSERT_TRUE(builtIn.Connect(port));
    EXPECT_FALSE(builtIn.Handshake());
    ConsolePeer holder;
    ASSERT_TRUE(holder.Connect(port));
    EXPECT_TRUE(holder.Handshake("s3cret"));
}

TEST_F(ConsoleLinkTest, OneConsoleAtATimeOnLoopbackOnly) {
    StartLink();
    ConsolePeer first;
    ConnectVerified(first);
    ConsolePeer second;
    EXPECT_FALSE(second.ConnectOnce(port));
    EXPECT_EQ(errno, ECONNREFUSED);

    first.Close();
    ASSERT_TRUE(WaitUntil([] { return !Verified(); }));
    ConsolePeer third;
    ConnectVerified(third);
    third.Close();
    ASSERT_TRUE(WaitUntil([] { return !Verified(); }));

    // The listener is bound to 127.0.0.1, not to every interface.
    ASSERT_EQ(RunCommand("ip addr add 10.77.0.1/24 dev lo"), 0);
    ASSERT_TRUE(WaitUntil([&] {
        ConsolePeer probe;
        return probe.ConnectOnce(port);
    }));
    UniqueFd outside(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
    EXPECT_NE(::connect(outside.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST_F(ConsoleLinkTest, BadFramesCloseTheLinkAndTheServiceListensAgain) {
    StartLink();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> random(300);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>((i * 97 + 13) ^ 0xA5);
    random[0] = 0xC3;  // a length far beyond the receive buffer
    const Case cases[] = {
        {"length 0", {0x00, 0x00, 0xD6, 0, 0, 0}},
        {"length 3", {0x00, 0x03, 0xD6, 0, 0}},
        {"over 32767", {0xFF, 0xFF, 0xD6, 0, 0, 0}},
        {"over the receive buffer", {0x45, 0x2D, 0xD1, 0, 0, 0}},  // 17709
        {"random bytes", random},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsolePeer peer;
        ConnectVerified(peer);
        ASSERT_TRUE(peer.SendBytes(c.bytes));
        EXPECT_TRUE(peer.ClosedByService());
        EXPECT_TRUE(WaitUntil([] { return !Verified(); }));
    }
    EXPECT_TRUE(traces.Contains("end of GUI session\n"));
    ConsolePeer after;
    ConnectVerified(after);
    ASSERT_TRUE(after.SendFrame(kCmdAskRunningServices));
    EXPECT_TRUE(after.AwaitFrame(kMsgRunningServices));
    EXPECT_TRUE(ServiceRunning(kConsole));
}

TEST_F(ConsoleLinkTest, HalfAFrameStallsNothing) {
    StartLink();
    ConsolePeer peer;
    ConnectVerified(peer);
    const auto whole = EncodeFrame(kCmdAskRunningServices, {});
    ASSERT_TRUE(peer.SendBytes({whole.begin(), whole.begin() + 3}));
    SleepMs(200);
    // Events keep flowing while the rest of the command is awaited.
    const char line[] = "while stalled";
    ASSERT_TRUE(SendToConsole(kMsgLogLine, line, sizeof line, false));
    auto event = peer.ReadFrame();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, kMsgLogLine);
    EXPECT_STREQ(reinterpret_cast<const char*>(event->payload.data()), line);

    ASSERT_TRUE(peer.SendBytes({whole.begin() + 3, whole.end()}));
    EXPECT_TRUE(peer.AwaitFrame(kMsgRunningServices));
}

TEST_F(ConsoleLinkTest, EventsWithoutAVerifiedConsoleAreDropped) {
    StartLink();
    const char line[] = "nobody listens";
    EXPECT_FALSE(SendToConsole(kMsgLogLine, line, sizeof line, false));
    EXPECT_FALSE(SendToConsole(kMsgTftpTransferEnd, line, sizeof line, true));

    // Connected but not yet verified counts as absent too.
    ConsolePeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.ReadBytes(19));
    EXPECT_FALSE(SendToConsole(kMsgLogLine, line, sizeof line, false));
}

TEST_F(ConsoleLinkTest, SynchronousEventReturnsOnceWritten) {
    StartLink();
    ConsolePeer peer;
    ConnectVerified(peer);
    uint8_t record[40] = {7};
    std::atomic<bool> returned{false};
    std::thread emitter([&] {
        EXPECT_TRUE(SendToConsole(kMsgTftpTransferEnd, record, sizeof record, true));
        returned = true;
    });
    auto frame = peer.AwaitFrame(kMsgTftpTransferEnd);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, std::vector<uint8_t>(record, record + sizeof record));
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    emitter.join();
}

TEST_F(ConsoleLinkTest, ConsoleLeavingMidWayReleasesAWaitingEmitter) {
    StartLink();
    ConsolePeer peer;
    peer.SetReceiveBuffer(4096);
    ConnectVerified(peer);
    // The console stops reading: large events fill the socket until the
    // console thread blocks in a send.
    std::vector<uint8_t> big(17000, 'x');
    for (int i = 0; i < 190; ++i) SendToConsole(kMsgDnsAnswer, big.data(), big.size(), false);
    std::atomic<bool> returned{false};
    std::thread emitter([&] {
        SendToConsole(kMsgTftpTransferEnd, big.data(), 40, true);
        returned = true;
    });
    SleepMs(300);
    EXPECT_FALSE(returned.load()) << "the console thread never blocked; the case is not exercised";
    peer.Close();
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 30000));
    emitter.join();
    EXPECT_TRUE(WaitUntil([] { return !Verified(); }));
    ConsolePeer next;
    ConnectVerified(next);
}

TEST_F(ConsoleLinkTest, FallsBackToASystemPortWhenTheUsualOneIsTaken) {
    UniqueFd squatter(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(ConsoleLinkPort());
    ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter.get(), 1), 0);

    StartLink();
    ASSERT_TRUE(WaitUntil([&] { return runtime.Read("console.port") != ""; }));
    const int fallback = std::atoi(runtime.Read("console.port").c_str());
    EXPECT_NE(fallback, ConsoleLinkPort());
    EXPECT_EQ(CurrentSettings()->ConsolePort, fallback);
    ConsolePeer peer;
    ASSERT_TRUE(peer.Connect(static_cast<uint16_t>(fallback)));
    EXPECT_TRUE(peer.Handshake());
    peer.Close();

    {
        std::lock_guard lock(LifecycleMutex());
        StopServices(false);
    }
    EXPECT_EQ(runtime.Read("console.port"), "");
    EXPECT_TRUE(traces.Contains("Thread Inf: *** End of console thread\n"));
}

}  // namespace
}  // namespace quilo::test
