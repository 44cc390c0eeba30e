// What a request can reach below the TFTP root, and what the client is told
// when the open fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "service_fixture.h"

namespace quilo::test {
namespace {

// A local user with a writable folder under the root swaps a file and a link
// to a root-only file outside, back and forth, while requests for the name
// run: no request may ever get the outside file.
TEST_F(TftpServiceTest, LinkSwappedDuringARequestNeverLeadsOutOfTheRoot) {
    UpdateSettings([](SettingsImage& s) { s.TFTP_SecurityLevel = 3; });
    TempDir outside;
    outside.Write("shadow", "SECRET");
    ASSERT_EQ(::mkdir(File("pub").c_str(), 0777), 0);
    WriteFile("pub/x", "inside");
    ASSERT_EQ(::symlink(outside.File("shadow").c_str(), File("pub/y").c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string x = File("pub/x"), y = File("pub/y");
        while (!stop && swaps < 2000000) {
            if (::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) != 0) break;
            ++swaps;
            // Tens of thousands of swaps a second are plenty against
            // requests that take a millisecond; a spinning core is not.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    int inside = 0, refused = 0, escaped = 0;
    for (int i = 0; i < 400; ++i) {
        MiniClient client(port_);
        auto content = client.Get("pub/x");
        if (!content) ++refused;
        else if (*content == "inside") ++inside;
        else if (content->find("SECRET") != std::string::npos) ++escaped;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(escaped, 0) << inside << " inside, " << refused << " refused, " << swaps << " swaps";
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(inside, 0);
}

// Out of descriptors, an existing file is not "File not found": the client
// hears that the server ran out ("allocation exceeded") and the log names the
// real error.
TEST_F(TftpServiceTest, RunningOutOfDescriptorsIsNotReportedAsAMissingFile) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime needs descriptors of its own (its memory checks
    // open a pipe) and reports false errors when there are none.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    UpdateSettings([](SettingsImage& s) { CopySettingText(s.QUILO_LogFile, ""); });
    WriteFile("there.bin", "here");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor but a few is taken below a low limit; with one more
    // free each round, the request first gets nothing (no socket or event for
    // the transfer), then the error of the file's open, then the file.
    std::vector<uint16_t> answers;
    for (int spare = 1; spare <= 8 && (answers.empty() || answers.back() != 3); ++spare) {
        MiniClient client(port_);
        rlimit low = saved;
        low.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
        for (int i = 0; i < spare && !held.empty(); ++i) {
            ::close(held.back());
            held.pop_back();
        }
        client.SendToServer(MiniClient::Request(1, "there.bin"));
        auto answer = client.Receive(1500);
        for (int fd : held) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        if (!answer) continue;
        answers.push_back(Opcode(*answer) == 5 ? BlockOf(*answer) : 100 + Opcode(*answer));
        if (Opcode(*answer) == 5) EXPECT_EQ(PayloadOf(*answer), std::string("Disk full or allocation exceeded", 33));
        client.SendToPeer(MiniClient::Error(0, "done"));
    }
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), 3) << "the first answer is the open's error (3), not File not found (1)";
    MiniClient again(port_);
    EXPECT_EQ(again.Get("there.bin"), std::string("here"));
}

// A file name holding CR LF and an escape sequence cannot forge a log line:
// it reaches the log file escaped.
TEST_F(TftpServiceTest, ControlBytesInAFileNameAreLoggedEscaped) {
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(1, "evil\r\n[12/13 00:00:00.000] forged\x1b[2J.bin"));
    auto answer = client.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Opcode(*answer), 5);
    ASSERT_TRUE(WaitForLog("evil\\x0D\\x0A[12/13 00:00:00.000] forged\\x1B[2J.bin"));
    const std::string log = Log();
    EXPECT_EQ(log.find("\n[12/13 00:00:00.000] forged"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quilo::test
