// The protocol as a client sees it, packet by packet, against the running
// service.
#include <set>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/message_queue.h"
#include "service_fixture.h"

namespace quilo::test {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// expectOack is compared as an ordered list of pairs, so option spelling, value text and order
// must all match.
struct FirstAnswerCase {
    const char* label;
    uint16_t opcode;
    Options options;
    uint16_t expectOpcode;  // 6 OACK, 3 DATA, 4 ACK
    uint16_t expectBlock;   // for DATA and ACK
    size_t expectPayload;   // DATA bytes
    Options expectOack;
};

// Level 0 lets the write cases be accepted. Only the first answer of each request is checked, and
// the transfer is then abandoned.
TEST_F(TftpServiceTest, FirstAnswerFollowsNegotiation) {
    UpdateSettings([&](SettingsImage& s) { s.TFTP_SecurityLevel = 0; });
    WriteFile("f.bin", Pattern(1000));
    // From these cases: blksize 4 is ignored and plain 512-byte DATA follows, while 65464 is cut
    // to 16384 under the client's own spelling. Windowsize 64 becomes 16, and windowsize 0 is
    // dropped. A tsize of 0 on a read is answered with the real size, 1000. On a write, tsize
    // comes back as sent, leading zeros included. Both out-of-range timeouts leave no option, so
    // no OACK is sent. A repeated option keeps its first occurrence, and unknown names are dropped
    // without disturbing the client's order.
    const FirstAnswerCase cases[] = {
        {"plain read", 1, {}, 3, 1, 512, {}},
        {"unknown option only (read)", 1, {{"colour", "blue"}}, 3, 1, 512, {}},
        {"unknown option only (write)", 2, {{"colour", "blue"}}, 4, 0, 0, {}},
        {"blksize 4 ignored", 1, {{"blksize", "4"}}, 3, 1, 512, {}},
        {"blksize too large", 1, {{"BlkSize", "65464"}}, 6, 0, 0, {{"BlkSize", "16384"}}},
        {"windowsize cut", 1, {{"windowsize", "64"}}, 6, 0, 0, {{"windowsize", "16"}}},
        {"windowsize 0 ignored", 1, {{"windowsize", "0"}}, 3, 1, 512, {}},
        {"tsize 0 gets size", 1, {{"tsize", "0"}}, 6, 0, 0, {{"tsize", "1000"}}},
        {"write tsize echoed", 2, {{"TSIZE", "0077"}}, 6, 0, 0, {{"TSIZE", "0077"}}},
        {"timeout out of range", 1, {{"timeout", "0"}, {"timeout", "256"}}, 3, 1, 512, {}},
        {"repeated option counts once, as first given", 1,
         {{"blksize", "1024"}, {"tsize", "0"}, {"BLKSIZE", "2048"}, {"tsize", "5"}}, 6, 0, 0,
         {{"blksize", "1024"}, {"tsize", "1000"}}},
        {"client order kept", 1, {{"tsize", "0"}, {"x", "1"}, {"timeout", "5"}, {"blksize", "1024"}}, 6, 0, 0,
         {{"tsize", "1000"}, {"timeout", "5"}, {"blksize", "1024"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MiniClient client(port_);
        // Reads fetch f.bin, whose 1000 bytes make a full first block of 512. Writes name w.bin.
        client.SendToServer(MiniClient::Request(c.opcode, c.opcode == 1 ? "f.bin" : "w.bin", "octet", c.options));
        auto answer = client.Receive();
        ASSERT_TRUE(answer);
        ASSERT_EQ(Opcode(*answer), c.expectOpcode);
        if (c.expectOpcode == 6) {
            EXPECT_EQ(OackOptions(*answer), c.expectOack);
        } else {
            EXPECT_EQ(BlockOf(*answer), c.expectBlock);
        }
        if (c.expectOpcode == 3) {
            // The DATA payload is the packet minus its 4-byte header.
            EXPECT_EQ(answer->size() - 4, c.expectPayload);
        }
        // Ends every transfer so it cannot linger into the next case.
        client.SendToPeer(MiniClient::Error(0, "done"));
    }
}

// 1024 bytes is exactly two 512-byte blocks, so a zero-length block 3 marks the end. An empty file
// is still sent as one (empty) block, which the log reports as blks=1.
TEST_F(TftpServiceTest, FileOfWholeBlocksEndsWithEmptyBlock) {
    WriteFile("k.bin", Pattern(1024));
    WriteFile("empty.bin", "");
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(1, "k.bin"));
    std::vector<size_t> sizes;
    for (;;) {
        auto data = client.Receive();
        ASSERT_TRUE(data);
        ASSERT_EQ(Opcode(*data), 3);
        EXPECT_EQ(BlockOf(*data), sizes.size() + 1);
        sizes.push_back(data->size() - 4);
        client.SendToPeer(MiniClient::Ack(BlockOf(*data)));
        // A payload shorter than 512 bytes is the last block, including a payload of 0.
        if (data->size() - 4 < 512) break;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 0}));
    MiniClient empty(port_);
    EXPECT_EQ(empty.Get("empty.bin"), std::string());
    EXPECT_TRUE(WaitForLog("TFTP Inf: <empty.bin>: sent blks=1 blkSz=512, Total 0 bytes"));
}

// 8 × 65537 bytes at blksize 8 give 65537 full blocks plus an empty block 65538. The 16-bit block
// number on the wire therefore wraps, while the logged count keeps going. The byte-exact
// comparison shows the data stayed in order across the wrap.
TEST_F(TftpServiceTest, BlockNumbersRollOverPast65535) {
    // 65537 full blocks of 8 bytes and the empty last one.
    const std::string content = Pattern(8 * 65537);
    WriteFile("long.bin", content);
    MiniClient client(port_);
    auto got = client.Get("long.bin", {{"blksize", "8"}, {"windowsize", "16"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got == content, true);
    EXPECT_TRUE(WaitForLog("TFTP Inf: <long.bin>: sent blks=65538 blkSz=8"));
}

TEST_F(TftpServiceTest, PartialWindowAckResendsFromTheBlockAfterIt) {
    // 8 × 512 + 1 bytes make 9 blocks. After ACK 0 the first window is blocks 1–4. ACK 2 covers
    // only part of it, so the next window starts at 3 and runs 3–6.
    WriteFile("w.bin", Pattern(512 * 8 + 1));
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(1, "w.bin", "octet", {{"windowsize", "4"}}));
    auto oack = client.Receive();
    ASSERT_TRUE(oack);
    ASSERT_EQ(Opcode(*oack), 6);
    client.SendToPeer(MiniClient::Ack(0));
    for (int block = 1; block <= 4; ++block) {
        auto data = client.Receive();
        ASSERT_TRUE(data);
        EXPECT_EQ(BlockOf(*data), block);
    }
    client.SendToPeer(MiniClient::Ack(2));
    for (int block = 3; block <= 6; ++block) {
        auto data = client.Receive();
        ASSERT_TRUE(data);
        EXPECT_EQ(BlockOf(*data), block);
    }
    EXPECT_TRUE(WaitForLog("TFTP Err: Partial window ACK at block 16#2\t#2"));
    client.SendToPeer(MiniClient::Error(0, "enough"));
}

TEST_F(TftpServiceTest, ErrorSimulatorDropsFirstSendingsOnly) {
    // "fix|3,5" drops the first sending of packets 3 and 5. The client still receives blocks 1–7
    // once each, in order, and the log counts two recoveries.
    UpdateSettings([&](SettingsImage& s) { CopySettingText(s.TFTP_ErrorSimulator, "fix|3,5"); });
    const std::string content = Pattern(512 * 6 + 7);
    WriteFile("sim.bin", content);
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(1, "sim.bin"));
    std::vector<int> order;
    std::string got;
    for (;;) {
        auto data = client.Receive();
        ASSERT_TRUE(data);
        order.push_back(BlockOf(*data));
        // A block is appended only if it is the next one expected, computed from the bytes kept so
        // far; for example, after two blocks 1024 / 512 + 1 = 3.
        if (BlockOf(*data) == got.size() / 512 + 1) got += PayloadOf(*data);
        client.SendToPeer(MiniClient::Ack(BlockOf(*data)));
        if (data->size() - 4 < 512) break;
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(got, content);
    EXPECT_TRUE(WaitForLog("TFTP Inf: dropping packet #3"));
    EXPECT_TRUE(LogContains("TFTP Inf: dropping packet #5"));
    EXPECT_TRUE(WaitForLog("err recovery=2"));
}

TEST_F(TftpServiceTest, EvenPlanDropsSpreadBlocks) {
    // 512 × 100 + 3 bytes make 101 blocks, and the "even|3" plan drops packets 1, 51 and 101. Each
    // searched line ends with \r, so "#1" cannot match "#101".
    UpdateSettings([&](SettingsImage& s) { CopySettingText(s.TFTP_ErrorSimulator, "even|3"); });
    WriteFile("even.bin", Pattern(512 * 100 + 3));  // 101 blocks
    MiniClient client(port_);
    auto got = client.Get("even.bin");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Pattern(512 * 100 + 3));
    for (const char* line : {"dropping packet #1\r", "dropping packet #51\r", "dropping packet #101\r"})
        EXPECT_NE(Log().find(line), std::string::npos) << line;
}

// The client numbers its first DATA 0. The server acknowledges it as 0 and the next as 1, stores
// both payloads in order, and logs a single received block.
TEST_F(TftpServiceTest, WriteStartingAtBlockZeroIsStored) {
    UpdateSettings([&](SettingsImage& s) { s.TFTP_SecurityLevel = 0; });
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(2, "up.bin"));
    auto ack = client.Receive();
    ASSERT_TRUE(ack);
    ASSERT_EQ(Opcode(*ack), 4);
    EXPECT_EQ(BlockOf(*ack), 0);
    client.SendToPeer(MiniClient::Data(0, std::string(512, 'a')));
    ack = client.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(BlockOf(*ack), 0);
    client.SendToPeer(MiniClient::Data(1, "tail"));
    ack = client.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(BlockOf(*ack), 1);
    EXPECT_TRUE(WaitForLog("TFTP Warn: First block sent by client is #0, should be #1, fixed by server"));
    EXPECT_TRUE(WaitForLog("TFTP Inf: <up.bin>: rcvd blks=1"));
    EXPECT_EQ(ReadFile("up.bin"), std::string(512, 'a') + "tail");
}

struct RefusalCase {
    const char* label;
    int level;
    uint16_t opcode;
    const char* name;
    uint16_t errorCode;
};

// The level is set before each request because settings are read per request. Level 3 refuses
// every write. Level 2 refuses writes to a new file and over a file with data. An unknown level
// refuses even a read. Every refusal is exactly one ERROR packet.
TEST_F(TftpServiceTest, RefusalsSendOneError) {
    WriteFile("a.bin", "x");
    WriteFile("full.bin", "data");
    WriteFile("empty.bin", "");
    const RefusalCase cases[] = {
        {"level 1 parent", 1, 1, "../etc/passwd", 2},
        {"level 1 double backslash", 1, 1, "a\\\\b", 2},
        {"level 3 write", 3, 2, "new.bin", 2},
        {"level 2 write over data", 2, 2, "full.bin", 2},
        {"level 2 write of new file", 2, 2, "nothing.bin", 2},
        {"unknown level", 7, 1, "a.bin", 2},
        {"percent sign", 0, 1, "a%20b", 2},
        {"missing file", 3, 1, "none.bin", 1},
        {"directory", 0, 1, ".", 1},
        {"drive path", 1, 1, "C:\\a.bin", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UpdateSettings([&](SettingsImage& s) { s.TFTP_SecurityLevel = c.level; });
        MiniClient client(port_);
        client.SendToServer(MiniClient::Request(c.opcode, c.name));
        auto answer = client.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(Opcode(*answer), 5);
        EXPECT_EQ(BlockOf(*answer), c.errorCode);
        EXPECT_FALSE(client.Receive(300)) << "a refusal is a single packet";
    }
    // The refused write over full.bin left its content untouched.
    EXPECT_EQ(ReadFile("full.bin"), "data");
    UpdateSettings([&](SettingsImage& s) { s.TFTP_SecurityLevel = 2; });
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(2, "empty.bin"));
    auto ack = client.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(Opcode(*ack), 4) << "level 2 lets a write fill an existing empty file";
    client.SendToPeer(MiniClient::Data(1, "ok"));
    EXPECT_TRUE(WaitForLog("TFTP Inf: <empty.bin>: rcvd"));
}

TEST_F(TftpServiceTest, NamesResolveWithoutCaseAndWithEitherSeparator) {
    ::mkdir(File("Boot").c_str(), 0755);
    WriteFile("Boot/PXE.0", "pxe");
    // With this setting, the directory Boot and the file PXE.0 are found whatever the letter case,
    // with either separator, and with or without a leading separator.
    UpdateSettings([&](SettingsImage& s) { s.TFTP_BackSlashAsVirtualRoot = 1; });
    for (const char* name : {"boot/pxe.0", "\\Boot\\pxe.0", "BOOT\\PXE.0", "/boot/PXE.0"}) {
        SCOPED_TRACE(name);
        MiniClient client(port_);
        EXPECT_EQ(client.Get(name), std::string("pxe"));
    }
}

// Each transfer answers from its own port, which is never the listening port.
TEST_F(TftpServiceTest, TwoClientsGetTwoTransferPorts) {
    WriteFile("same.bin", Pattern(5000));
    MiniClient first(port_), second(port_);
    first.SendToServer(MiniClient::Request(1, "same.bin"));
    second.SendToServer(MiniClient::Request(1, "same.bin"));
    auto a = first.Receive();
    auto b = second.Receive();
    ASSERT_TRUE(a && b);
    EXPECT_NE(first.peerPort(), second.peerPort());
    EXPECT_NE(first.peerPort(), port_);
    first.SendToPeer(MiniClient::Error(0, "x"));
    second.SendToPeer(MiniClient::Error(0, "x"));
}

// The same request sent twice from one port starts two transfers, each on its own port. A warning
// names the client's address and port.
TEST_F(TftpServiceTest, RepeatedRequestIsLoggedAndServedTwice) {
    WriteFile("d.bin", "dup");
    MiniClient client(port_);
    auto request = MiniClient::Request(1, "d.bin");
    client.SendToServer(request);
    client.SendToServer(request);
    std::set<int> ports;
    for (int i = 0; i < 2; ++i) {
        auto data = client.Receive();
        ASSERT_TRUE(data);
        EXPECT_EQ(Opcode(*data), 3);
        ports.insert(client.peerPort());
        client.SendToPeer(MiniClient::Ack(1));
    }
    EXPECT_EQ(ports.size(), 2u);
    EXPECT_TRUE(WaitForLog("TFTP Warn: received duplicated request from 127.0.0.1:" + std::to_string(client.localPort())));
}

TEST_F(TftpServiceTest, IgnoredLastAckStillSucceeds) {
    // 700 bytes make blocks of 512 and 188. The client never acknowledges block 2, yet the
    // transfer is logged as sent.
    UpdateSettings([&](SettingsImage& s) { s.TFTP_IgnoreLastPacketAck = 1; });
    WriteFile("i.bin", Pattern(700));
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(1, "i.bin"));
    auto first = client.Receive();
    ASSERT_TRUE(first);
    client.SendToPeer(MiniClient::Ack(1));
    auto last = client.Receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(BlockOf(*last), 2);
    EXPECT_TRUE(WaitForLog("TFTP Inf: <i.bin>: sent blks=2"));
}

// An ACK for a block the server has not sent yet, then the right one: the
// transfer goes on at once, without waiting for a time-out.
TEST_F(TftpServiceTest, AckBeyondTheLastBlockSentIsIgnored) {
    WriteFile("b.bin", Pattern(1200));
    // 1200 bytes make three blocks (512, 512, 176). Each bogus ACK arrives while only block 1 has
    // been sent, so each one names a block beyond it, up to 65535.
    for (uint16_t bogus : {2, 3, 7, 40000, 65535}) {
        SCOPED_TRACE(bogus);
        MiniClient client(port_);
        client.SendToServer(MiniClient::Request(1, "b.bin"));
        std::string received;
        for (uint16_t block = 1; block <= 3; ++block) {
            auto data = client.Receive();
            ASSERT_TRUE(data);
            ASSERT_EQ(Opcode(*data), 3);
            ASSERT_EQ(BlockOf(*data), block) << "a resend after a time-out comes first";
            received += PayloadOf(*data);
            if (block == 1) client.SendToPeer(MiniClient::Ack(bogus));
            client.SendToPeer(MiniClient::Ack(block));
        }
        EXPECT_EQ(received, Pattern(1200));
    }
    EXPECT_FALSE(LogContains("timeout waiting for ack"));
}

// A verified console that never reads (nobody empties its queue): the
// transfers, which report their start, end and statistics to the console,
// run as they would without one.
TEST_F(TftpServiceTest, ADeafConsoleDoesNotHoldTransfers) {
    // The queue is filled past its capacity of 200 before any transfer runs, so every report the
    // transfers make meets a full queue. All eight transfers must still complete.
    QueueInit(kConsoleQueue, 200);
    TheConsoleChannel().linkState = kLinkVerified;
    for (int i = 0; i < 250; ++i) SendToConsole(kMsgLogLine, "old", 4, false);
    WriteFile("deaf.bin", Pattern(3000));
    int complete = 0;
    for (int i = 0; i < 8; ++i) {
        MiniClient client(port_);
        if (client.Get("deaf.bin") == Pattern(3000)) ++complete;
    }
    EXPECT_EQ(complete, 8);
    EXPECT_EQ(QueueCount(kConsoleQueue), 199) << "the queue was full all along";
    TheConsoleChannel().linkState = kLinkNotConnected;
    QueueClose(kConsoleQueue);
}

TEST_F(TftpServiceTest, ServiceStopSendsCancelToClients) {
    WriteFile("s.bin", Pattern(4096));
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(1, "s.bin"));
    ASSERT_TRUE(client.Receive());
    // The stop comes while the transfer waits for an ACK to its first DATA. TearDown's later stop
    // then finds nothing running.
    StopServices(true);
    auto error = client.Receive();
    ASSERT_TRUE(error);
    EXPECT_EQ(Opcode(*error), 5);
    EXPECT_EQ(BlockOf(*error), 99);
    // 27 bytes are the 26 characters of the text plus its terminating zero, so the payload carries
    // the NUL.
    EXPECT_EQ(PayloadOf(*error), std::string("Cancelled by administrator", 27));
}

TEST_F(TftpServiceTest, MissingAcksEndWithErrorAfterRetries) {
    // A limit of 2 means the first sending plus one retransmission, then an ERROR with code 0. The
    // 10-second read allows for the time-outs between them.
    UpdateSettings([&](SettingsImage& s) { s.TFTP_MaxRetransmit = 2; });
    WriteFile("t.bin", Pattern(600));
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(1, "t.bin"));
    int data = 0;
    for (;;) {
        auto packet = client.Receive(10000);
        ASSERT_TRUE(packet);
        if (Opcode(*packet) == 5) {
            EXPECT_EQ(BlockOf(*packet), 0);
            break;
        }
        ++data;
    }
    EXPECT_EQ(data, 2) << "first sending and one retransmission";
    EXPECT_TRUE(WaitForLog("TFTP Err: TIMEOUT & abort waiting for Ack block #1 "));
}

TEST_F(TftpServiceTest, WriteFromSilentClientTimesOut) {
    // The server's ACK 0 is sent twice, the second time as the retransmission, and then an ERROR
    // follows, since no DATA ever arrives.
    UpdateSettings([&](SettingsImage& s) {
        s.TFTP_SecurityLevel = 0;
        s.TFTP_MaxRetransmit = 2;
    });
    MiniClient client(port_);
    client.SendToServer(MiniClient::Request(2, "silent.bin"));
    std::vector<uint16_t> opcodes;
    while (auto packet = client.Receive(6000)) {
        opcodes.push_back(Opcode(*packet));
        if (Opcode(*packet) == 5) break;
    }
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{4, 4, 5}));
    EXPECT_TRUE(WaitForLog("TFTP Err: TIMEOUT while waiting for Data block 1, file <silent.bin>"));
}

TEST_F(TftpServiceTest, Md5FileWrittenBesideTheFile) {
    // The digest file is named after the served file plus ".md5". It holds only the hex digest
    // text, with nothing before or after it.
    UpdateSettings([&](SettingsImage& s) { s.TFTP_MD5File = 1; });
    WriteFile("abc.txt", "abc");
    MiniClient client(port_);
    EXPECT_EQ(client.Get("abc.txt"), std::string("abc"));
    ASSERT_TRUE(WaitForLog("TFTP Inf: MD5 written into <"));
    EXPECT_EQ(ReadFile("abc.txt.md5"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace quilo::test
