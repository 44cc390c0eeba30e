// Syslog datagrams without sockets: which are kept and the three forms they
// take (file line, pipe bytes, console event).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udpserv/syslog_message.h"

namespace quilo {
namespace {

// Copies the characters into bytes with no terminator, keeping embedded zeros.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// These cases keep a datagram longer than four bytes that starts with "<" or has ">>>" at byte
// index 4; all others, empty input included, are dropped.
TEST(SyslogMessage, Validation) {
    struct Case {
        std::string datagram;
        bool kept;
    };
    const Case cases[] = {
        {"<13>hello", true},
        {"<13>", false},  // 4 bytes, whatever they hold
        {"<", false},
        {"", false},
        {"<abcd", true},
        {"Dec >>>text", true},
        {"abcd>>>", true},
        {"abcd>>", false},  // the third marker byte was never received
        {"abcd>", false},
        {"abcd>>x", false},
        {"wake up", false},
        {std::string("wake up\0", 8), false},
        {"plain text message", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSyslogDatagram(Bytes(c.datagram)), c.kept) << c.datagram;
}

TEST(SyslogMessage, HighAndControlBytesShowAsDots) {
    // Each byte at or above 0x7F becomes one dot, so the two-byte sequence gives two, while the
    // space stays.
    EXPECT_EQ(SyslogText(Bytes("<13>caf\xc3\xa9 \x80\xff\x7f")), "<13>caf.. ...");
    EXPECT_EQ(SyslogText(Bytes("<13>a\r\nb\tc\x1b[31m\x01")), "<13>a..b.c.[31m.");
}

// std::tm counts months from zero and years from 1900; the output pads a one-digit day with a
// space and an hour with a zero.
TEST(SyslogMessage, FixedFormLocalTime) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 5;
    t.tm_wday = 6;
    t.tm_hour = 17;
    t.tm_min = 13;
    t.tm_sec = 28;
    EXPECT_EQ(FixedFormTime(t), "Sat Dec  5 17:13:28 2026");
    t.tm_mday = 25;
    t.tm_mon = 0;
    t.tm_wday = 0;
    t.tm_hour = 3;
    EXPECT_EQ(FixedFormTime(t), "Sun Jan 25 03:13:28 2026");
}

// SyslogFileLine does not touch the text, so a line feed inside it stays; in the collector the
// text has already been through the dot mapping.
TEST(SyslogMessage, FileLineEndsWithCrLfAfterTheMessageAsReceived) {
    const std::string time = "Sat Dec  5 17:13:28 2026";
    EXPECT_EQ(SyslogFileLine(time, "<13>hello"), "Sat Dec  5 17:13:28 2026: <13>hello\r\n");
    EXPECT_EQ(SyslogFileLine(time, "<13>hello\n"), "Sat Dec  5 17:13:28 2026: <13>hello\n\r\n");
}

// A 15-character address fills bytes 0 to 14 with its zero at byte 15, the last of the field; 9
// text bytes plus a terminator give 26.
TEST(SyslogMessage, ConsoleEventIsAddressFieldThenTerminatedMessage) {
    const auto event = SyslogConsoleEvent("192.168.100.200", "<13>hello");
    ASSERT_EQ(event.size(), 9u + 17u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(event.data())), "192.168.100.200");
    EXPECT_EQ(event[15], 0);
    EXPECT_EQ(std::string(event.begin() + 16, event.end() - 1), "<13>hello");
    EXPECT_EQ(event.back(), 0);
}

}  // namespace
}  // namespace quilo
