/*
 * Tests LogLine and the console send path. Each line gets a bracketed time prefix, is cut to
 * kMaxLogLine characters, is dropped above the LogLevel threshold or while shutting down, and is
 * written with CR LF to the file named in QUILO_LogFile. When the console link is verified, the
 * line is also posted to the console queue, which drops its oldest events rather than block. The
 * fixture gives each test a fresh 200-slot queue and a private log file.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/message_queue.h"
#include "core/settings.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::TempDir;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetProcessSettings();
        QueueInit(kConsoleQueue, 200);
        // Points the log at a temporary file so each test reads only its own lines.
        UpdateSettings([&](SettingsImage& s) { std::strcpy(s.QUILO_LogFile, dir.File("quilo.log").c_str()); });
    }
    // Resets the link so a test that verified the console does not leave later tests posting to
    // the queue.
    void TearDown() override { TheConsoleChannel().linkState = kLinkNotConnected; }
    std::vector<std::string> FileLines() {
        std::vector<std::string> lines;
        std::string text = dir.Read("quilo.log");
        // Each pass takes one line and erases it with its two separators; any text left after the
        // loop had no CR LF ending.
        for (size_t at = 0; (at = text.find("\r\n")) != std::string::npos; text.erase(0, at + 2))
            lines.push_back(text.substr(0, at));
        EXPECT_EQ(text, "") << "every line ends in CR LF";
        return lines;
    }
    TempDir dir;
};

TEST_F(LogTest, LinesCarryTheTimePrefixAndAreCutAt511) {
    LogLine(1, "TFTP Inf: %s %d", "hello", 42);
    LogLine(1, "%s", std::string(1000, 'x').c_str());
    auto lines = FileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\] TFTP Inf: hello 42)")))
        << lines[0];
    // The 1000-character message comes out exactly kMaxLogLine long with the prefix included, so
    // the cut applies to the whole line.
    EXPECT_EQ(lines[1].size(), kMaxLogLine);
    EXPECT_EQ(lines[1][0], '[');
}

TEST_F(LogTest, ThresholdDropsHigherLevels) {
    struct Case {
        int threshold;
        std::vector<int> shown;
    } cases[] = {{0, {0}}, {8, {0, 1, 5, 8}}, {15, {0, 1, 5, 8, 9, 12, 15}}};
    for (const auto& c : cases) {
        ::unlink(dir.File("quilo.log").c_str());
        UpdateSettings([&](SettingsImage& s) { s.LogLevel = c.threshold; });
        for (int level : {0, 1, 5, 8, 9, 12, 15}) LogLine(level, "level %d", level);
        auto lines = FileLines();
        ASSERT_EQ(lines.size(), c.shown.size()) << "threshold " << c.threshold;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find("level " + std::to_string(c.shown[i])), std::string::npos);
    }
}

TEST_F(LogTest, ShuttingDownDropsEverything) {
    SetShuttingDown(true);
    LogLine(0, "after close");
    // Cleared again so the shutdown flag does not drop lines in later tests.
    SetShuttingDown(false);
    EXPECT_EQ(dir.Read("quilo.log"), "");
}

TEST_F(LogTest, NothingReachesTheQueueWithoutAVerifiedConsole) {
    LogLine(0, "unseen");
    EXPECT_FALSE(SendToConsole(kMsgSyslog, "x", 1, true));  // returns at once, no waiting
    EXPECT_EQ(QueueCount(kConsoleQueue), 0);
}

TEST_F(LogTest, FloodBeyondTheQueueDropsTheOldestWithoutBlocking) {
    TheConsoleChannel().linkState = kLinkVerified;  // verified, but nobody drains
    // Empties the dropped counter so the count below covers only this flood.
    TakeDroppedConsoleEvents();
    for (int i = 0; i < 500; ++i) LogLine(0, "flood %d", i);
    // A 200-slot queue holds at most 199 messages, so 500 lines leave 199 queued and 500 − 199 =
    // 301 dropped.
    EXPECT_EQ(QueueCount(kConsoleQueue), 199);
    EXPECT_EQ(TakeDroppedConsoleEvents(), 301u);
    EXPECT_EQ(FileLines().size(), 500u);  // the file still gets every line
    auto first = QueueTake(kConsoleQueue);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flags, uint32_t(kMsgLogLine));
    // Each queued log line carries its text with the terminating NUL, so it can be read as a C
    // string.
    EXPECT_EQ(first->data.back(), '\0');
    // The newest lines are kept: the oldest waiting is line 301.
    EXPECT_NE(std::string(reinterpret_cast<char*>(first->data.data())).find("flood 301"), std::string::npos);
}

// Threads logging at once share batches (one write and one sync each); every
// line arrives whole, and each thread's lines keep their order.
TEST_F(LogTest, ConcurrentLinesShareBatchesAndKeepTheirOrder) {
    constexpr int kThreads = 8, kLines = 200;
    // The counter is read before and after, so only batches from this test are counted.
    const uint64_t batchesBefore = LogFileBatches();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LogLine(0, "thread %d line %d", t, i);
        });
    for (auto& thread : threads) thread.join();
    auto lines = FileLines();
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find("thread"), "thread %d line %d", &t, &i), 2) << line;
        // next[t] is the index expected from thread t; any gap or swap in that thread's lines
        // fails here.
        ASSERT_EQ(i, next[t]++) << "thread " << t << " out of order";
    }
    // Fewer batches than the 1600 lines shows that at least some lines shared a write.
    EXPECT_LT(LogFileBatches() - batchesBefore, uint64_t{kThreads * kLines}) << "every line had a sync of its own";
}

TEST_F(LogTest, MissingLogDirectoryChangesNothingElse) {
    // Nothing under "no" exists, so the file cannot be opened; the line must still reach the
    // queue, and the directory must not be created.
    UpdateSettings([&](SettingsImage& s) { std::strcpy(s.QUILO_LogFile, dir.File("no/such/dir/quilo.log").c_str()); });
    TheConsoleChannel().linkState = kLinkVerified;
    LogLine(0, "still shown");
    EXPECT_EQ(QueueCount(kConsoleQueue), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("no")));
}

TEST_F(LogTest, SynchronousSendGivesUpWhenTheLinkDrops) {
    TheConsoleChannel().linkState = kLinkVerified;
    std::thread dropper([] {
        SleepMs(200);
        TheConsoleChannel().linkState = kLinkNotConnected;
    });
    // The call has to return once the other thread drops the link after 200 ms; the test passes by
    // not hanging.
    SendToConsole(kMsgTftpTransferStart, "record", 6, true);  // nobody acknowledges
    dropper.join();
    SUCCEED();
}

TEST_F(LogTest, ErrorsReachTheUserWithoutAConsole) {
    test::MessageBoxCapture boxes;
    ReportError("Bind error %d\n%s", 13, "Permission denied");
    ReportMessage("plain %s", "note");
    ASSERT_EQ(boxes.Texts().size(), 2u);
    // The arguments are formatted before display, and the embedded newline is kept.
    EXPECT_EQ(boxes.Texts()[0], "Bind error 13\nPermission denied");
}

TEST(TraceLine, CarriesTheThreadIdPrefix) {
    test::TraceCapture traces;
    TraceLine("opening comm socket\n");
    ASSERT_EQ(traces.Lines().size(), 1u);
    // The prefix is "Th", the thread id padded to at least five characters, then " :" before the
    // text, which keeps its newline.
    EXPECT_TRUE(std::regex_match(traces.Lines()[0], std::regex(R"(Th[ \d]{5,} :opening comm socket\n)")));
}

}  // namespace
}  // namespace quilo
