// The service side of the console link, spoken to from a second socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "console_link_fixture.h"
#include "core/console_messages.h"
#include "core/settings.h"
#include "platform/sha256.h"

namespace quilo::test {
namespace {

// Turns a brace list into a vector so raw frames can be compared with ==.
std::vector<uint8_t> Frame(std::initializer_list<uint8_t> bytes) { return bytes; }

TEST_F(ConsoleLinkTest, HandshakeAndFirstReplyByteForByte) {
    StartLink();
    ConsolePeer peer;
    ASSERT_TRUE(peer.Connect(port));

    // The service speaks first, with 19 bytes: a big-endian length of 0x0011 (17), type 12 as four
    // little-endian bytes, a 12-byte challenge and a zero (2 + 4 + 12 + 1 = 19).
    auto hello = peer.ReadBytes(19);
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::vector<uint8_t>(hello->begin(), hello->begin() + 6), Frame({0x00, 0x11, 0x0C, 0, 0, 0}));
    EXPECT_EQ((*hello)[18], 0);
    Challenge theirs;
    std::copy(hello->begin() + 6, hello->begin() + 18, theirs.begin());

    // The service says nothing more until the console has answered.
    const Challenge mine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The console sends its own challenge; the service must not answer it before the console has
    // proved the key.
    ASSERT_TRUE(peer.SendBytes(HelloBytes(12, mine)));
    // A 300 ms read that gets nothing shows the service is waiting.
    EXPECT_FALSE(peer.ReadBytes(1, 300));
    EXPECT_FALSE(Verified());

    // The console's answer: HMAC-SHA256("dorik5081", challenge || 'C'), first 12 bytes.
    const std::string key = "dorik5081";
    const std::vector<uint8_t> keyBytes(key.begin(), key.end());
    // An answer is the first 12 bytes of HMAC-SHA256 over the challenge plus one side byte, 'C'
    // for the console and 'S' for the service, so an answer for one direction cannot be replayed
    // for the other.
    auto answerOf = [&](const Challenge& challenge, uint8_t side) {
        std::vector<uint8_t> message(challenge.begin(), challenge.end());
        message.push_back(side);
        Sha256Digest mac = HmacSha256(keyBytes, message);
        Challenge answer;
        std::copy(mac.begin(), mac.begin() + 12, answer.begin());
        return answer;
    };
    ASSERT_TRUE(peer.SendBytes(HelloBytes(12, answerOf(theirs, 'C'))));
    auto answer = peer.ReadBytes(19);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::vector<uint8_t>(answer->begin(), answer->begin() + 6), Frame({0x00, 0x11, 0x0C, 0, 0, 0}));
    // Only after the console's answer checks out does the service answer the console's challenge
    // with side 'S'.
    const Challenge expected = answerOf(mine, 'S');
    EXPECT_EQ(std::vector<uint8_t>(answer->begin() + 6, answer->begin() + 18),
              std::vector<uint8_t>(expected.begin(), expected.end()));
    ASSERT_TRUE(WaitUntil(Verified));
    EXPECT_TRUE(traces.Contains("Verify Console/GUI parameters\n"));
    EXPECT_TRUE(traces.Contains("Version check OK\n"));

    // 214 without payload travels with one zero byte; 108 carries the mask.
    ASSERT_TRUE(peer.SendBytes(Frame({0x00, 0x05, 0xD6, 0, 0, 0, 0})));
    auto reply = peer.ReadBytes(10);
    ASSERT_TRUE(reply);
    // The reply has length 8 (four type bytes and a 4-byte mask) and type 108.
    EXPECT_EQ(std::vector<uint8_t>(reply->begin(), reply->begin() + 6), Frame({0x00, 0x08, 108, 0, 0, 0}));
    uint32_t mask;
    std::memcpy(&mask, reply->data() + 6, 4);
    // With no service started, the mask holds only 0x1000.
    EXPECT_EQ(mask, 0x1000u);
}

TEST_F(ConsoleLinkTest, RefusedConsolesLeaveTheServiceListening) {
    StartLink();
    struct Case {
        const char* what;
        std::string key;
        uint32_t version;
    };
    // The second case uses the right key but version 13, where the accepted handshakes use 12.
    const Case cases[] = {{"wrong key", "guess", 12}, {"other version", "dorik5081", 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsolePeer refused;
        ASSERT_TRUE(refused.Connect(port));
        EXPECT_FALSE(refused.Handshake(c.key, c.version));
        EXPECT_TRUE(refused.ClosedByService());
        // After each refusal, no console counts as verified.
        EXPECT_FALSE(Verified());
    }
    // The listener comes back about a second after each refusal.
    ConsolePeer accepted;
    ASSERT_TRUE(accepted.Connect(port));
    ASSERT_TRUE(accepted.Handshake());
    EXPECT_TRUE(WaitUntil(Verified));
}

// Whatever a peer without the key sends, the service's hello is all it gets
// before the link closes: nothing derived from the key leaves the service.
TEST_F(ConsoleLinkTest, APeerWithoutTheKeyGetsNothingDerivedFromIt) {
    StartLink();
    // An all-zero challenge is sent to see whether the service answers it before any proof.
    const Challenge zeros{};
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> sent;
    };
    const Case cases[] = {
        {"zero challenge, then silence", {HelloBytes(12, zeros)}},
        {"zero challenge, then a wrong answer", {HelloBytes(12, zeros), HelloBytes(12, zeros)}},
        {"zero challenge, then the old XOR answer",
         {HelloBytes(12, zeros), HelloBytes(12, {'d', 'k', 'r', '0', '8', 'o', 'i', '5', '1', 'r', '5', 'd'})}},
        {"answer of the other direction", {}},  // filled in below
        {"nothing at all", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsolePeer peer;
        ASSERT_TRUE(peer.Connect(port));
        auto hello = peer.ReadBytes(19);
        ASSERT_TRUE(hello);
        std::vector<std::vector<uint8_t>> sent = c.sent;
        // The reflected case needs the service's own challenge, so its bytes are built here. It
        // sends back the service-side answer to that challenge, which must not be accepted as the
        // console's answer.
        if (std::string(c.what) == "answer of the other direction") {
            Challenge theirs;
            std::copy(hello->begin() + 6, hello->begin() + 18, theirs.begin());
            sent = {HelloBytes(12, zeros), HelloBytes(12, AnswerFor(theirs, kBuiltInConsoleKey, kServiceSide))};
        }
        for (const auto& bytes : sent) ASSERT_TRUE(peer.SendBytes(bytes));
        // The close comes at once for a wrong answer, after the handshake's
        // 2 s for silence; either way no byte comes first.
        auto more = peer.ReadBytes(1, 5000);
        EXPECT_FALSE(more) << "the service sent a byte after its hello";
        EXPECT_TRUE(peer.ClosedByService());
        EXPECT_FALSE(Verified());
    }
    ConsolePeer holder;
    // After all refused peers, the right console still gets in.
    ConnectVerified(holder);
}

// Connections that never finish the handshake do not hold the listener: the
// real console gets in while they are still open, and they are dropped later.
TEST_F(ConsoleLinkTest, IdleConnectionsDoNotKeepTheConsoleOut) {
    StartLink();
    // Four connections stay open without ever answering the hello.
    ConsolePeer idle[4];
    for (auto& peer : idle) ASSERT_TRUE(peer.Connect(port));
    ConsolePeer console;
    ASSERT_TRUE(console.Connect(port));
    ASSERT_TRUE(console.Handshake());
    ASSERT_TRUE(WaitUntil(Verified));
    // The idle connections are closed only after the real console has been verified.
    for (auto& peer : idle) EXPECT_TRUE(peer.ClosedByService());
    ASSERT_TRUE(console.SendFrame(214));
    EXPECT_TRUE(console.AwaitFrame(108));
}

// Only root, the service's own user and members of QUILO_ConsoleGroup may
// hold the console; another user (nobody, run with setpriv) is closed on
// before the service says anything.
TEST_F(ConsoleLinkTest, OtherUsersAreRefusedUnlessInTheConsoleGroup) {
    // The exit status of the shell check decides the skip; it needs setpriv and a group named
    // nogroup.
    if (RunCommand("command -v setpriv >/dev/null && getent group nogroup >/dev/null") != 0)
        GTEST_SKIP() << "needs setpriv and the group nogroup";
    TempDir ini;
    // The console group setting is read from this temporary ini file, which each case rewrites.
    IniPath = ini.File("Quilo.ini");
    StartLink();
    // The probe runs as uid and gid 65534 with no supplementary groups, exits 0 when the full
    // 19-byte hello arrives, and exits with 3 otherwise.
    const std::string probe =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \""
        "import socket,sys; s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "));"
        "s.settimeout(5); sys.exit(0 if len(s.recv(19)) == 19 else 3)\"";
    struct Case {
        const char* group;
        int status;  // 0: the hello came, 3: closed at once
    } cases[] = {{"", 3}, {"nogroup", 0}, {"root", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        ini.Write("Quilo.ini", std::string("[QUILO]\nQUILO_ConsoleGroup=") + c.group + "\n");
        // The status comes back in wait form, with the exit code in the high byte, so an exit of 3
        // reads as 3 << 8 = 768.
        EXPECT_EQ(RunCommand(probe), c.status << 8);
    }
    // The real console, run as nobody, says why it got nothing.
    const char* build = std::getenv("QUILO_TEST_BINARY_DIR");
    const std::string cli = build ? std::string(build) + "/src/app/quilo-console" : "";
    ini.Write("Quilo.ini", "[QUILO]\nQUILO_ConsoleGroup=\n");
    // This part runs only when the console binary was built and is executable.
    if (!cli.empty() && ::access(cli.c_str(), X_OK) == 0) {
        const std::string out = runtime.File("cli.txt");
        const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + cli + " --port " +
                                    std::to_string(port) + " --wait 0 services >" + out + " 2>&1";
        EXPECT_EQ(RunCommand(command), 3 << 8) << runtime.Read("cli.txt");
        EXPECT_NE(runtime.Read("cli.txt").find("quilo refused this user"), std::string::npos) << runtime.Read("cli.txt");
    }
    // Clears IniPath so it no longer points into this test's temporary directory.
    IniPath.clear();
}

// After a wrong key the same user's next answer is held for a second before
// it is checked: guessing costs a second a try, and the right key still gets
// in afterwards.
TEST_F(ConsoleLinkTest, AWrongKeyHoldsTheNextAnswerOfThatUser) {
    StartLink();
    ConsolePeer guesser;
    ASSERT_TRUE(guesser.Connect(port));
    ASSERT_FALSE(guesser.Handshake("guess"));
    // The time of the failed handshake is taken, because the hold on the next answer counts from
    // it.
    const int64_t failedAt = MonotonicMs();
    ConsolePeer holder;
    ASSERT_TRUE(holder.Connect(port));
    auto hello = holder.ReadBytes(19);
    ASSERT_TRUE(hello);
    Challenge theirs;
    std::copy(hello->begin() + 6, hello->begin() + 18, theirs.begin());
    const Challenge mine = MakeChallenge();
    ASSERT_TRUE(holder.SendBytes(HelloBytes(12, mine)));
    ASSERT_TRUE(holder.SendBytes(HelloBytes(12, AnswerFor(theirs, kBuiltInConsoleKey, kConsoleSide))));
    auto early = holder.ReadBytes(19, 200);
    // The early read is checked only while under 700 ms have passed: later, the 1 s hold may end
    // inside the 200 ms read. For example, at 850 ms the answer may come at 1000 ms.
    if (MonotonicMs() - failedAt < 700) EXPECT_FALSE(early) << "the answer was checked at once";
    // An answer that already arrived is reused; otherwise the read waits for the held one.
    auto answer = early ? early : holder.ReadBytes(19);
    ASSERT_TRUE(answer);
    Challenge answered;
    std::copy(answer->begin() + 6, answer->begin() + 18, answered.begin());
    EXPECT_EQ(answered, AnswerFor(mine, kBuiltInConsoleKey, kServiceSide));
    EXPECT_TRUE(WaitUntil(Verified));
}

TEST_F(ConsoleLinkTest, ChangedPasswordLocksOutTheBuiltInKey) {
    // The password is set before the link starts, so the built-in key fails and only "s3cret"
    // passes.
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
    // While a console holds the link, a further connection is refused outright, not queued.
    EXPECT_FALSE(second.ConnectOnce(port));
    EXPECT_EQ(errno, ECONNREFUSED);

    first.Close();
    // A new console is connected only once the old one is no longer verified.
    ASSERT_TRUE(WaitUntil([] { return !Verified(); }));
    ConsolePeer third;
    ConnectVerified(third);
    third.Close();
    ASSERT_TRUE(WaitUntil([] { return !Verified(); }));

    // The listener is bound to 127.0.0.1, not to every interface.
    ASSERT_EQ(RunCommand("ip addr add 10.77.0.1/24 dev lo"), 0);
    // Waits until the listener accepts again after the previous console left.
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
    // A first byte of 0xC3 gives a length of at least 0xC300 (49920), far over the 17708 bytes a
    // frame may have.
    random[0] = 0xC3;  // a length far beyond the receive buffer
    // Lengths 0 and 3 cannot hold the 4 type bytes; 0xFFFF and 17709 (0x452D) exceed the limits.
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
    // The trace shows that each bad frame ended the session instead of killing the thread.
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
    // Only the length and one type byte are sent, so the service holds a partial command.
    ASSERT_TRUE(peer.SendBytes({whole.begin(), whole.begin() + 3}));
    SleepMs(200);
    // Events keep flowing while the rest of the command is awaited.
    const char line[] = "while stalled";
    // An asynchronous event sent meanwhile must still reach the console.
    ASSERT_TRUE(SendToConsole(kMsgLogLine, line, sizeof line, false));
    auto event = peer.ReadFrame();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, kMsgLogLine);
    EXPECT_STREQ(reinterpret_cast<const char*>(event->payload.data()), line);

    // The rest of the frame completes the command, which is then answered normally.
    ASSERT_TRUE(peer.SendBytes({whole.begin() + 3, whole.end()}));
    EXPECT_TRUE(peer.AwaitFrame(kMsgRunningServices));
}

TEST_F(ConsoleLinkTest, EventsWithoutAVerifiedConsoleAreDropped) {
    StartLink();
    const char line[] = "nobody listens";
    // With no console connected, both the asynchronous and the synchronous send return false.
    EXPECT_FALSE(SendToConsole(kMsgLogLine, line, sizeof line, false));
    EXPECT_FALSE(SendToConsole(kMsgTftpTransferEnd, line, sizeof line, true));

    // Connected but not yet verified counts as absent too.
    ConsolePeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.ReadBytes(19));
    // A peer that has only read the hello is not yet verified, so the event is dropped.
    EXPECT_FALSE(SendToConsole(kMsgLogLine, line, sizeof line, false));
}

TEST_F(ConsoleLinkTest, SynchronousEventReturnsOnceWritten) {
    StartLink();
    ConsolePeer peer;
    ConnectVerified(peer);
    // The first byte is 7 and the other 39 are zero, so the payload can be compared byte for byte.
    uint8_t record[40] = {7};
    std::atomic<bool> returned{false};
    std::thread emitter([&] {
        // The synchronous send runs on its own thread; it must return true once the frame has been
        // written.
        EXPECT_TRUE(SendToConsole(kMsgTftpTransferEnd, record, sizeof record, true));
        returned = true;
    });
    auto frame = peer.AwaitFrame(kMsgTftpTransferEnd);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, std::vector<uint8_t>(record, record + sizeof record));
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    emitter.join();
}

// A console that stops reading blocks no emitter, synchronous or not: the
// queue drops its oldest events, and the console learns how many once it
// reads again.
TEST_F(ConsoleLinkTest, ADeafConsoleBlocksNoEmitterAndHearsWhatItMissed) {
    StartLink();
    ConsolePeer peer;
    // A 4096-byte receive buffer lets the socket fill after a few large events.
    peer.SetReceiveBuffer(4096);
    ConnectVerified(peer);
    // Large events fill the socket until the console thread blocks in a send.
    std::vector<uint8_t> big(17000, 'x');
    std::atomic<int> returned{0};
    std::thread emitter([&] {
        // 600 rounds of a 17000-byte event plus a synchronous one send about 10 MB to a peer that
        // reads nothing.
        for (int i = 0; i < 600; ++i) {
            SendToConsole(kMsgDnsAnswer, big.data(), big.size(), false);
            SendToConsole(kMsgTftpTransferEnd, big.data(), 40, true);
            ++returned;
        }
    });
    // All 600 rounds must return within 60 s, even though the console is not reading.
    EXPECT_TRUE(WaitUntil([&] { return returned.load() == 600; }, 60000)) << "an emitter waited for the console";
    emitter.join();
    bool told = false;
    // Once the console reads again, up to 2000 frames are searched for the log line that reports
    // the dropped events.
    for (int frames = 0; frames < 2000 && !told; ++frames) {
        auto frame = peer.ReadFrame();
        ASSERT_TRUE(frame);
        if (frame->type != kMsgLogLine) continue;
        std::string text(frame->payload.begin(), frame->payload.end());
        told = text.find("events were dropped while the console was not reading") != std::string::npos;
    }
    EXPECT_TRUE(told);
    peer.Close();
    // After the deaf console closes, the link accepts the next one.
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
    // The port in use is written to console.port in the runtime directory set by the fixture.
    ASSERT_TRUE(WaitUntil([&] { return runtime.Read("console.port") != ""; }));
    const int fallback = std::atoi(runtime.Read("console.port").c_str());
    EXPECT_NE(fallback, ConsoleLinkPort());
    // The settings also report the fallback port.
    EXPECT_EQ(CurrentSettings()->ConsolePort, fallback);
    ConsolePeer peer;
    ASSERT_TRUE(peer.Connect(static_cast<uint16_t>(fallback)));
    EXPECT_TRUE(peer.Handshake());
    peer.Close();

    {
        std::lock_guard lock(LifecycleMutex());
        StopServices(false);
    }
    // Stopping the services leaves console.port reading empty.
    EXPECT_EQ(runtime.Read("console.port"), "");
    EXPECT_TRUE(traces.Contains("Thread Inf: *** End of console thread\n"));
}

}  // namespace
}  // namespace quilo::test
