// Event records turned into the lines quilo-console prints.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "core/console_messages.h"
#include "gui/console_events.h"

namespace quilo::console {
namespace {

// Copies a value's bytes into the payload at a byte offset in host order, the way the decoder
// reads them; callers apply htons or htonl where a field is carried in network order.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(ConsoleEvents, TransferAndLeaseRecords) {
    // The start record is 320 bytes, with the file name field beginning at 60; the direction word
    // at 40 picks the verb, and 1 prints read.
    std::vector<uint8_t> start(320, 0);
    Put<uint32_t>(start, 0, 7);
    Put<uint32_t>(start, 16, 1048576);  // file size
    Put<uint32_t>(start, 40, 1);        // read
    Put<uint16_t>(start, 44, AF_INET);
    Put<uint16_t>(start, 46, htons(2070));
    // The address field holds network order, so the line shows it as dotted decimal in the usual
    // order.
    Put<uint32_t>(start, 48, htonl(0xC0000205));
    std::memcpy(start.data() + 60, "pxelinux.0", 10);
    EXPECT_EQ(FormatConsoleEvent({kMsgTftpTransferStart, start}),
              std::vector<std::string>{"TFTP transfer #7 started: read \"pxelinux.0\" to 192.0.2.5:2070, 1048576 bytes"});

    // A 12-byte header is followed by 40-byte entries; the count claims two but the payload holds
    // one, and only that whole entry prints. Its 524288 of 1048576 bytes gives 524288 * 100 /
    // 1048576 = 50%.
    std::vector<uint8_t> progress(12 + 40, 0);
    Put<uint32_t>(progress, 0, 2);  // claims two entries, carries one
    Put<uint32_t>(progress, 12, 7);
    Put<uint32_t>(progress, 12 + 8, 524288);
    Put<uint32_t>(progress, 12 + 16, 1048576);
    EXPECT_EQ(FormatConsoleEvent({kMsgTftpStatistics, progress}),
              std::vector<std::string>{"TFTP transfer #7: 524288 of 1048576 bytes (50%)"});

    std::vector<uint8_t> end(40, 0);
    Put<uint32_t>(end, 0, 7);
    // The word at 36 is the outcome, and 2 prints cancelled; the zeroed statistics print as zeros.
    Put<uint32_t>(end, 36, 2);
    EXPECT_EQ(FormatConsoleEvent({kMsgTftpTransferEnd, end})[0], "TFTP transfer #7 cancelled: 0 of 0 bytes, 0 recoveries");

    // A four-byte count is followed by 59-byte entries: the address at 0, the hardware address at
    // 16, and 64-bit times at 43 and 51. With only the time at 51 set, the entry shows
    // acknowledged, and it is the second of the two lines.
    std::vector<uint8_t> leases(4 + 59, 0);
    Put<uint32_t>(leases, 0, 1);
    std::memcpy(leases.data() + 4, "192.0.2.50", 10);
    std::memcpy(leases.data() + 20, "00:11:22:33:44:55", 17);
    Put<uint64_t>(leases, 4 + 51, 1700000000);
    auto lines = FormatConsoleEvent({kMsgDhcpLeaseList, leases});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "  192.0.2.50      00:11:22:33:44:55          acknowledged");
}

TEST(ConsoleEvents, ProgressPastTheAnnouncedSizeDoesNotWrap) {
    // The percentage is bytes * 100 / size in a width that does not wrap, e.g. 4294967295 * 100 /
    // 1 = 429496729500, and a size of zero prints 0% instead of dividing.
    struct Case {
        uint32_t bytes, size;
        const char* expected;
    } cases[] = {
        {0xFFFFFFFFu, 1, "TFTP transfer #1: 4294967295 of 1 bytes (429496729500%)"},
        {100000000, 2, "TFTP transfer #1: 100000000 of 2 bytes (5000000000%)"},
        {5, 0, "TFTP transfer #1: 5 of 0 bytes (0%)"},
        {1048576, 1048576, "TFTP transfer #1: 1048576 of 1048576 bytes (100%)"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> progress(12 + 40, 0);
        Put<uint32_t>(progress, 0, 1);
        Put<uint32_t>(progress, 12, 1);
        Put<uint32_t>(progress, 12 + 8, c.bytes);
        Put<uint32_t>(progress, 12 + 16, c.size);
        EXPECT_EQ(FormatConsoleEvent({kMsgTftpStatistics, progress}), std::vector<std::string>{c.expected});
    }
}

// What a client chose (a file name, a syslog message) reaches the terminal
// without its control bytes: no forged line, no escape sequence.
TEST(ConsoleEvents, ControlBytesNeverReachTheTerminal) {
    std::vector<uint8_t> start(320, 0);
    Put<uint32_t>(start, 40, 1);
    // Carriage return, line feed, ESC, BEL and, below, DEL each print as a \xHH escape with
    // capital hex digits; the printable text around them stays as it is.
    const char name[] = "a\r\nforged\x1b]0;owned\x07";
    std::memcpy(start.data() + 60, name, sizeof name - 1);
    EXPECT_EQ(FormatConsoleEvent({kMsgTftpTransferStart, start})[0],
              "TFTP transfer #0 started: read \"a\\x0D\\x0Aforged\\x1B]0;owned\\x07\" to 0.0.0.0:0, 0 bytes");
    // A syslog record is a 16-byte source address field followed by the message up to its zero
    // byte.
    std::vector<uint8_t> syslog(16, 0);
    std::memcpy(syslog.data(), "127.0.0.1", 9);
    for (char c : std::string("<13>x\x1b[2Jy\x7f")) syslog.push_back(static_cast<uint8_t>(c));
    syslog.push_back(0);
    EXPECT_EQ(FormatConsoleEvent({kMsgSyslog, syslog})[0], "SYSLOG 127.0.0.1: <13>x\\x1B[2Jy\\x7F");
}

TEST(ConsoleEvents, ShortRecordsGiveEmptyFields) {
    // Two bytes fill only the start of the client field; the server and file fields lie outside
    // the payload and print empty.
    EXPECT_EQ(FormatConsoleEvent({kMsgProxyDhcpRecord, {'1', '0'}}),
              std::vector<std::string>{"PXE 10  server  file "});
    // An empty payload reads as a zero mask, which prints none; each set bit of the four-byte mask
    // adds one service name.
    EXPECT_EQ(FormatConsoleEvent({kMsgRunningServices, {}}), std::vector<std::string>{"running services: none"});
    EXPECT_EQ(FormatConsoleEvent({kMsgRunningServices, {0x01, 0x10, 0, 0}}),
              std::vector<std::string>{"running services: Console TFTP"});
    // A settings image record prints no lines at all.
    EXPECT_TRUE(FormatConsoleEvent({kMsgSettingsImage, {}}).empty());
}

}  // namespace
}  // namespace quilo::console
