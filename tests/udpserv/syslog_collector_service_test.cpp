// The syslog collector as a running service in a private network namespace:
// logger and hand-made datagrams in, the file, the pipe and the console out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <regex>
#include <string>

#include "console_recorder.h"
#include "core/console_messages.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "platform/event.h"
#include "testkit/test_environment.h"
#include "udp_test_network.h"
#include "udpserv/syslog_collector.h"

namespace quilo {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the string's characters into bytes with no terminating zero, so a datagram carries
// exactly the text, embedded zero bytes included.
Bytes ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each test gets its own network namespace, fresh settings and its own runtime directory, and the
// collector thread is only registered here; starting it is left to each test so it can first
// change settings or create the pipe reader.
class SyslogCollectorService : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when the namespace cannot be entered; nothing below runs then.
        if (!test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        test::ResetProcessSettings();
        ::setenv("QUILO_RUNTIME_DIR", dir_.path().c_str(), 1);
        // The QUILO_RUNTIME_DIR set just above points at this test's own temporary directory.
        SetServiceEntry(kSyslog, SyslogCollectorThread);
    }
    void TearDown() override {
        // Stops only if the test started the service and did not stop it itself.
        if (ServiceRunning(kSyslog)) StopServices(true);
    }
    void UseFile(const std::string& path) {
        // strncpy writes at most size-1 bytes and leaves the field's last byte untouched, so a
        // longer path is cut short instead of overrunning the field.
        UpdateSettings([&](SettingsImage& s) { std::strncpy(s.SYSLOG_SaveLogToFile, path.c_str(), sizeof s.SYSLOG_SaveLogToFile - 1); });
    }
    // The pipe's reader end, created the way a reading application would.
    UniqueFd CreatePipeReader() {
        // Returns an empty handle when mkfifo fails, for example when the path already exists;
        // callers catch that with ASSERT_TRUE.
        if (::mkfifo(SyslogPipePath().c_str(), 0600) != 0) return {};
        // O_NONBLOCK lets open return at once although no writer has the FIFO open yet, and makes
        // later reads return instead of blocking when nothing is waiting.
        return UniqueFd(::open(SyslogPipePath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    // Reads until read returns 0 (no writer left) or -1 (nothing more on a nonblocking
    // descriptor); the result may be empty.
    static std::string ReadAvailable(int fd) {
        std::string bytes;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }
    // Each event is a 16-byte address field holding a zero-terminated address, then the text and a
    // final zero; this checks that layout and returns the text between offset 16 and the last
    // byte, e.g. 16 + 9 + 1 = 26 bytes for "<13>hello".
    std::vector<std::string> ConsoleTexts(const test::ConsoleRecorder& console) {
        std::vector<std::string> texts;
        for (const auto& event : console.OfType(kMsgSyslog)) {
            // 17 is the address field plus the final zero, the size of an event with empty text.
            EXPECT_GE(event.data.size(), 17u);
            EXPECT_STREQ(reinterpret_cast<const char*>(event.data.data()), "127.0.0.1");
            EXPECT_EQ(event.data.back(), 0);
            texts.emplace_back(event.data.begin() + 16, event.data.end() - 1);
        }
        return texts;
    }

    test::TempDir dir_;
};

// The FIFO and its reader are made before the service starts, since the collector does not create
// the pipe itself, as a later test checks.
TEST_F(SyslogCollectorService, MessagesReachTheFileThePipeAndTheConsole) {
    test::ConsoleRecorder console;
    auto reader = CreatePipeReader();
    ASSERT_TRUE(reader);
    UseFile(dir_.File("syslog.txt"));
    UpdateSettings([&](SettingsImage& s) { s.SYSLOG_ForwardLogToPipe = 1; });
    ASSERT_TRUE(StartService(kSyslog));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return console.HasLogLine("SYSLOG Inf: Named pipe QuiloSyslog created succesfully"); }));

    // logger sends one RFC 3164 datagram with tag quilotest; waiting for its event before sending
    // the rest keeps it first.
    ASSERT_EQ(test::RunCommand("logger -n 127.0.0.1 -P 514 -d --rfc3164 -t quilotest 'installer step 1'"), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return console.OfType(kMsgSyslog).size() == 1; }));

    auto client = test::UdpClientSocket();
    // "<13>" (only four bytes) and "no priority at all" are dropped, so with logger's message five
    // events are expected in all.
    const std::string sent[] = {"<13>", "<13>hello", "abcd>>>marker form", "<14>caf\xc3\xa9\xff",
                                "<13>ends with a line feed\n", "no priority at all"};
    for (const auto& text : sent) test::SendDatagram(client.get(), ToBytes(text), "127.0.0.1", 514);
    ASSERT_TRUE(test::WaitUntil([&] { return console.OfType(kMsgSyslog).size() == 5; }));
    // The console count can reach five before the file and pipe writes land, so a short pause
    // comes before reading them.
    SleepMs(100);

    const auto texts = ConsoleTexts(console);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_NE(texts[0].find("quilotest: installer step 1"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "<13>hello");
    EXPECT_EQ(texts[2], "abcd>>>marker form");
    // Each high byte becomes a dot: the two-byte sequence and 0xFF give three.
    EXPECT_EQ(texts[3], "<14>caf...");
    // The trailing line feed becomes a dot like any control byte.
    EXPECT_EQ(texts[4], "<13>ends with a line feed.");

    // The pipe carries the messages as received, without time or line ends.
    EXPECT_EQ(ReadAvailable(reader.get()), texts[0] + texts[1] + texts[2] + texts[3] + texts[4]);

    // The file must hold exactly the five lines in order, each local time, ": ", the text and CR
    // LF; the first group allows any text between priority and message for the header logger adds.
    const std::string file = dir_.Read("syslog.txt");
    // Weekday, month, space-padded day, hh:mm:ss and a four-digit year, the same fixed form
    // FixedFormTime produces.
    const std::string time = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}: ";
    const std::regex layout("(" + time + "<13>[^\r\n]*installer step 1\r\n)" + time + "<13>hello\r\n" + time +
                            "abcd>>>marker form\r\n" + time + "<14>caf\\.\\.\\.\r\n" + time +
                            "<13>ends with a line feed\\.\r\n");
    EXPECT_TRUE(std::regex_match(file, layout)) << file;
}

// A bounded flood at about 1,500 datagrams a second: every message reaches
// the file (all waiting datagrams go out with one write and one sync).
TEST_F(SyslogCollectorService, AFloodAt1500PerSecondLosesNothing) {
    test::ConsoleRecorder console;
    UseFile(dir_.File("flood.txt"));
    ASSERT_TRUE(StartService(kSyslog));
    auto client = test::UdpClientSocket();
    // 15 datagrams per 10 ms sleep is about 1,500 a second, ignoring send time; 3000 messages take
    // 200 ticks, about two seconds.
    constexpr int kMessages = 3000, kPerTick = 15;  // 15 every 10 ms
    for (int sent = 0; sent < kMessages;) {
        for (int i = 0; i < kPerTick && sent < kMessages; ++i, ++sent)
            test::SendDatagram(client.get(), ToBytes("<13>flood message number " + std::to_string(sent)),
                                  "127.0.0.1", 514);
        SleepMs(10);
    }
    // Rereads the file on each call and counts line feeds, one per CR LF line.
    auto lines = [&] {
        const std::string text = dir_.Read("flood.txt");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    // The wait's result is not checked; the EXPECT_EQ after it reports a shortfall and also
    // catches extra lines.
    test::WaitUntil([&] { return lines() >= kMessages; }, 20000);
    EXPECT_EQ(lines(), kMessages);
    const std::string text = dir_.Read("flood.txt");
    // The first and last numbers, together with the exact count, show the run arrived whole.
    EXPECT_NE(text.find("flood message number 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("flood message number 2999\r\n"), std::string::npos);
}

// A sender cannot forge lines or reach the reader's terminal: CR, LF, ESC and
// the other control bytes come out as ".", in the file and at the console.
TEST_F(SyslogCollectorService, ControlBytesCannotForgeLines) {
    test::ConsoleRecorder console;
    UseFile(dir_.File("forge.txt"));
    ASSERT_TRUE(StartService(kSyslog));
    auto client = test::UdpClientSocket();
    // CR LF is followed by text shaped like a file line's time prefix, then ESC and BEL.
    test::SendDatagram(client.get(), ToBytes("<13>real\r\nSat Dec  5 17:13:28 2026: forged\x1b[2J\x07"), "127.0.0.1",
                          514);
    ASSERT_TRUE(test::WaitUntil([&] { return console.OfType(kMsgSyslog).size() == 1; }));
    // CR and LF give two dots, ESC and BEL one each; the printable "[2J" after ESC stays.
    EXPECT_EQ(ConsoleTexts(console)[0], "<13>real..Sat Dec  5 17:13:28 2026: forged.[2J.");
    // The console event can come before the file write, so the test waits for the text in the
    // file.
    ASSERT_TRUE(test::WaitUntil([&] { return dir_.Read("forge.txt").find("forged") != std::string::npos; }));
    const std::string file = dir_.Read("forge.txt");
    // The only line feed is the one in the CR LF the collector appends.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_NE(file.find(": <13>real..Sat Dec  5 17:13:28 2026: forged.[2J.\r\n"), std::string::npos) << file;
}

// With both outputs failing at start, the service must still run and deliver to the console.
TEST_F(SyslogCollectorService, MissingPipeOrUnwritableFileLeaveTheOtherOutputs) {
    test::ConsoleRecorder console;
    // The missing directories make opening the file fail, and with no reader created the FIFO does
    // not exist.
    const std::string badPath = dir_.File("missing/dir/syslog.txt");
    UseFile(badPath);
    UpdateSettings([&](SettingsImage& s) { s.SYSLOG_ForwardLogToPipe = 1; });
    ASSERT_TRUE(StartService(kSyslog));
    ASSERT_TRUE(test::WaitUntil([&] {
        return console.HasLogLine("SYSLOG Err: Error creating named pipe QuiloSyslog") &&
               console.HasLogLine("SYSLOG Err: Error opening/creating " + badPath);
    }));
    auto client = test::UdpClientSocket();
    test::SendDatagram(client.get(), ToBytes("<13>still here"), "127.0.0.1", 514);
    ASSERT_TRUE(test::WaitUntil([&] { return console.OfType(kMsgSyslog).size() == 1; }));
    EXPECT_EQ(ConsoleTexts(console)[0], "<13>still here");
    // Nothing was created at the bad path.
    EXPECT_FALSE(std::ifstream(badPath).good());
    // Never created by the collector.
    struct stat info {};
    // stat failing shows the collector did not make the FIFO when it found none.
    EXPECT_NE(::stat(SyslogPipePath().c_str(), &info), 0);
}

// The only reader closes after the collector has opened the pipe; later messages must still reach
// the console and the thread must end normally on stop.
TEST_F(SyslogCollectorService, AReaderThatGoesAwayCostsOnlyThePipe) {
    test::ConsoleRecorder console;
    auto reader = CreatePipeReader();
    ASSERT_TRUE(reader);
    UpdateSettings([&](SettingsImage& s) { s.SYSLOG_ForwardLogToPipe = 1; });
    ASSERT_TRUE(StartService(kSyslog));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return console.HasLogLine("SYSLOG Inf: Named pipe QuiloSyslog created succesfully"); }));
    // From here on, writes to the FIFO have no reader, which on POSIX fails with EPIPE and raises
    // SIGPIPE unless it is ignored or blocked.
    reader.reset();
    auto client = test::UdpClientSocket();
    test::SendDatagram(client.get(), ToBytes("<13>after the reader left"), "127.0.0.1", 514);
    test::SendDatagram(client.get(), ToBytes("<13>and another"), "127.0.0.1", 514);
    ASSERT_TRUE(test::WaitUntil([&] { return console.OfType(kMsgSyslog).size() == 2; }));
    // Two messages show the service survives the first failing write and one after it.
    EXPECT_TRUE(ServiceRunning(kSyslog));

    test::TraceCapture traces;
    StopServices(true);
    EXPECT_TRUE(traces.Contains("Thread Inf: SYSLOG thread ends here\n"));
}

}  // namespace
}  // namespace quilo
