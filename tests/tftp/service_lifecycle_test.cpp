// Bad input, vanishing clients and the console's view of transfers.
#include <dirent.h>

#include <algorithm>
#include <thread>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/message_queue.h"
#include "service_fixture.h"

namespace quilo::test {
namespace {

// Counts the entries of /proc/self/fd. The "." and ".." entries and the descriptor opendir itself
// holds are counted too, so a count is only meaningful next to another count taken the same way.
// Returns 0 if the directory cannot be opened.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// Keeps every byte of the string. Callers build their literals with the s suffix, so embedded zero
// bytes survive into the datagram.
Bytes Raw(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Feeds the service malformed and refused requests and clients that walk away mid-transfer. It
// then checks that every transfer record is reaped, that no descriptor stays open beyond the
// settled baseline, and that the expected error lines were logged.
TEST_F(TftpServiceTest, BadInputStormLeavesNothingBehind) {
    using namespace std::string_literals;
    // The path cases below expect their error codes at security level 1. The retransmit limit
    // bounds how long the abandoned transfers keep their records before the count can reach zero.
    UpdateSettings([&](SettingsImage& s) {
        s.TFTP_SecurityLevel = 1;
        s.TFTP_MaxRetransmit = 1;
    });
    WriteFile("ok.bin", Pattern(3000));
    // Let the service settle before counting.
    MiniClient warmup(port_);
    ASSERT_TRUE(warmup.Get("ok.bin"));
    // The warm-up's record must be gone before sampling, so the baseline does not include its
    // socket or file.
    ASSERT_TRUE(WaitUntil([] { return tftp::TransferRecordCount() == 0; }, 10000));
    // A log line being written holds the log file open for a moment (the
    // reaping that empties the list logs right after): the settled count is
    // the least of a few samples.
    int before = OpenDescriptors();
    for (int i = 0; i < 10; ++i) {
        SleepMs(20);
        before = std::min(before, OpenDescriptors());
    }

    // expectError is the TFTP error code carried by an ERROR answer (opcode 5): 1 not found, 2
    // access violation, 4 illegal operation. For -1 the answer may be anything, and the case only
    // ends whatever it started.
    struct Case {
        const char* label;
        Bytes datagram;
        int expectError;  // -1: no answer expected to be checked
    };
    const Case cases[] = {
        {"empty", Raw(""), 4},
        {"one byte", Raw("\x01"), 4},
        {"unknown opcode", Raw("\x00\x09" "f\0octet\0"s), 4},
        {"DATA as request", MiniClient::Data(1, "x"), 4},
        {"no terminators", Raw("\x00\x01" "ok.bin"s), 4},
        {"no mode", Raw("\x00\x01" "ok.bin\0"s), 4},
        {"bad mode", MiniClient::Request(1, "ok.bin", "image"), 4},
        {"300-byte name", MiniClient::Request(1, std::string(300, 'a')), 4},
        {"percent", MiniClient::Request(1, "a%s%s%n"), 2},
        {"parent", MiniClient::Request(1, "..\\..\\etc\\passwd"), 2},
        {"absolute", MiniClient::Request(1, "/etc/passwd"), 1},
        {"drive", MiniClient::Request(1, "c:\\windows\\win.ini"), 1},
        {"options off the end", Raw("\x00\x01" "ok.bin\0octet\0blksize\0" "10"s), -1},
        {"huge option value", MiniClient::Request(1, "ok.bin", "octet", {{"blksize", std::string(400, '9')}}), -1},
    };
    // Each case gets a new client, so every answer is read on its own socket and no case sees
    // another's leftovers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MiniClient client(port_);
        client.SendToServer(c.datagram);
        auto answer = client.Receive();
        ASSERT_TRUE(answer);
        // In an ERROR packet, bytes 2 and 3 hold the error code, which is why BlockOf reads it.
        if (c.expectError >= 0) {
            EXPECT_EQ(Opcode(*answer), 5);
            EXPECT_EQ(BlockOf(*answer), c.expectError);
        } else {
            // Ends any transfer the answer began with an ERROR, rather than leaving it to run out
            // its retries.
            client.SendToPeer(MiniClient::Error(0, "bye"));
        }
    }
    // Clients that leave mid-transfer: one with an ERROR, one silently, one
    // whose port goes away (the next send is refused).
    {
        MiniClient client(port_);
        client.SendToServer(MiniClient::Request(1, "ok.bin"));
        ASSERT_TRUE(client.Receive());
        // The text sent here is what the log check below quotes.
        client.SendToPeer(MiniClient::Error(0, "changed my mind"));
    }
    {
        MiniClient client(port_);
        client.SendToServer(MiniClient::Request(1, "ok.bin"));
        ASSERT_TRUE(client.Receive());
    }
    {
        MiniClient client(port_);
        client.SendToServer(MiniClient::Request(1, "ok.bin", "octet", {{"windowsize", "4"}}));
        ASSERT_TRUE(client.Receive());
        // ACK 0 answers the option acknowledgment so data starts flowing. The two malformed
        // packets follow, and the socket closes when the scope ends.
        client.SendToPeer(MiniClient::Ack(0));
        client.SendToPeer(Raw("\x00\x04"));  // too short
        client.SendToPeer(Raw("\x00\x07\x00\x01"));  // unknown opcode
    }
    EXPECT_TRUE(WaitForLog("TFTP Err: Peer returns ERROR <changed my mind> -> aborting transfer"));
    // The generous limit covers the silent and closed-port transfers, which end only through their
    // own time-outs.
    ASSERT_TRUE(WaitUntil([] { return tftp::TransferRecordCount() == 0; }, 20000));
    // At most as many as before: a finishing thread of the warm-up (its log
    // line, its file) may still have held one when they were counted.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }, 5000))
        << OpenDescriptors() << " descriptors open, " << before << " before";
    EXPECT_TRUE(LogContains("TFTP Err: Unexpected request 9 from peer; returning EBADOP"));
    EXPECT_TRUE(LogContains("TFTP Err: File name too long; returning EBADOP"));
    EXPECT_TRUE(LogContains("TFTP Err: Uncorrect message"));
    EXPECT_TRUE(LogContains("TFTP Err: unable to handle filenames with a percent sign"));
}

// Takes the console queue as a connected console would, acknowledging the
// synchronous messages, and keeps what came.
class ConsoleDrain {
public:
    // Sets up a queue of capacity 200 and marks the link verified, so the service reports to it as
    // to a live console. The thread wakes every 5 ms and drains everything queued. For each
    // message carrying kAcknowledgeFlag, it sets the channel's acknowledge event.
    ConsoleDrain() {
        QueueInit(kConsoleQueue, 200);
        TheConsoleChannel().linkState = kLinkVerified;
        thread_ = std::thread([this] {
            while (!stop_) {
                while (auto message = QueueTake(kConsoleQueue)) {
                    {
                        std::lock_guard lock(mutex_);
                        messages_.push_back(*message);
                    }
                    if (message->flags & kAcknowledgeFlag) TheConsoleChannel().acknowledge.Set();
                }
                SleepMs(5);
            }
        });
    }
    ~ConsoleDrain() {
        TheConsoleChannel().linkState = kLinkNotConnected;
        stop_ = true;
        thread_.join();
    }
    // The low 16 bits of flags are compared with the type, leaving the upper bits for flags such
    // as kAcknowledgeFlag. The copy is made under the lock because the drain thread appends
    // concurrently.
    std::vector<QueuedMessage> OfType(uint32_t type) {
        std::lock_guard lock(mutex_);
        std::vector<QueuedMessage> found;
        for (auto& message : messages_)
            if ((message.flags & 0xFFFF) == type) found.push_back(message);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<QueuedMessage> messages_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads a little-endian 32-bit word; for example, bytes D0 07 00 00 give 2000. The top byte is
// cast to uint32_t so that shifting it by 24 stays unsigned.
uint32_t WordAt(const std::vector<uint8_t>& data, size_t offset) {
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 | uint32_t(data[offset + 3]) << 24;
}

TEST_F(TftpServiceTest, ConsoleSeesStartEndStatisticsAndCancels) {
    ConsoleDrain console;
    WriteFile("c.bin", Pattern(2000));
    MiniClient done(port_);
    ASSERT_TRUE(done.Get("c.bin"));
    ASSERT_TRUE(WaitUntil([&] { return !console.OfType(kMsgTftpTransferEnd).empty(); }));
    // The 320-byte start record is read at these offsets: word 0 is the transfer number and the
    // word at 16 is the file size. The word at 40 is 1 for a read, bytes 44–45 hold the address
    // family little-endian, bytes 46–47 hold the client port in network order, and a
    // NUL-terminated name starts at byte 60.
    auto start = console.OfType(kMsgTftpTransferStart).at(0);
    ASSERT_EQ(start.data.size(), 320u);
    const uint32_t number = WordAt(start.data, 0);
    EXPECT_EQ(WordAt(start.data, 4 + 4 * 3), 2000u) << "file size";
    EXPECT_EQ(WordAt(start.data, 40), 1u) << "read";
    EXPECT_EQ(start.data[44] | start.data[45] << 8, AF_INET);
    EXPECT_EQ(start.data[46] << 8 | start.data[47], done.localPort());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&start.data[60])), "c.bin");
    auto end = console.OfType(kMsgTftpTransferEnd).at(0);
    // The 40-byte end record repeats the transfer number in word 0, holds the bytes moved at
    // offset 8 and the outcome at 36: 1 for success, 2 for a cancel (checked further down).
    ASSERT_EQ(end.data.size(), 40u);
    EXPECT_EQ(WordAt(end.data, 0), number);
    EXPECT_EQ(WordAt(end.data, 4 + 4 * 1), 2000u) << "bytes moved";
    EXPECT_EQ(WordAt(end.data, 4 + 4 * 8), 1u) << "succeeded";

    // A transfer left waiting shows in the statistics and can be cancelled.
    MiniClient waiting(port_);
    // The client never acknowledges the first packet, so the transfer stays open while the
    // statistics and the cancel are checked.
    waiting.SendToServer(MiniClient::Request(1, "c.bin", "octet", {{"timeout", "30"}}));
    ASSERT_TRUE(waiting.Receive());
    ASSERT_TRUE(WaitUntil([&] { return console.OfType(kMsgTftpTransferStart).size() == 2; }));
    const uint32_t second = WordAt(console.OfType(kMsgTftpTransferStart).at(1).data, 0);
    // Waits for a 52-byte statistics message whose word 0 is 1 and whose word at 12 is the waiting
    // transfer's number.
    ASSERT_TRUE(WaitUntil([&] {
        for (auto& stats : console.OfType(kMsgTftpStatistics))
            if (WordAt(stats.data, 0) == 1 && stats.data.size() == 52 && WordAt(stats.data, 12) == second) return true;
        return false;
    }));
    // Cancelling by number reaches the client as ERROR code 99, and the second end record reports
    // outcome 2.
    tftp::CancelTransfer(second);
    auto error = waiting.Receive();
    ASSERT_TRUE(error);
    EXPECT_EQ(Opcode(*error), 5);
    EXPECT_EQ(BlockOf(*error), 99);
    ASSERT_TRUE(WaitUntil([&] { return console.OfType(kMsgTftpTransferEnd).size() == 2; }));
    EXPECT_EQ(WordAt(console.OfType(kMsgTftpTransferEnd).at(1).data, 4 + 4 * 8), 2u) << "cancelled";
    EXPECT_FALSE(waiting.Receive(1500)) << "nothing follows the cancel";
}

}  // namespace
}  // namespace quilo::test
