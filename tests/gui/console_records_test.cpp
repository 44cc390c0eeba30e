// Typed records decoded from the service's frames: every type, whole, short
// and garbled.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "core/console_messages.h"
#include "gui/console_records.h"

namespace quilo::console {
namespace {

// Writes a value's bytes at a byte offset in host order; network-order fields are converted by the
// caller.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Copies the text without a terminating zero, which the zero-filled buffer supplies.
void PutText(std::vector<uint8_t>& bytes, size_t offset, std::string_view text) {
    std::memcpy(bytes.data() + offset, text.data(), text.size());
}

TEST(ConsoleRecords, TransferStartWholeAndCut) {
    std::vector<uint8_t> start(320, 0);
    Put<uint32_t>(start, 0, 7);
    Put<uint32_t>(start, 8, 4096);      // bytes
    Put<uint32_t>(start, 16, 1048576);  // file size
    Put<uint32_t>(start, 40, 2);        // write
    Put<uint16_t>(start, 46, htons(2070));
    Put<uint32_t>(start, 48, htonl(0xC0000205));
    // The file name holds markup, and the decoder must keep it as plain bytes without escaping it.
    PutText(start, 60, "<img src=x onerror=alert(1)>");
    // The 2 at byte 40 sets write. The family word at 44 stays zero, yet the address at 48 still
    // decodes as a dotted IPv4 address.
    auto record = std::get<TransferStartRecord>(DecodeConsoleRecord({kMsgTftpTransferStart, start}));
    EXPECT_EQ(record.number, 7u);
    EXPECT_EQ(record.stats.bytes, 4096u);
    EXPECT_EQ(record.stats.fileSize, 1048576u);
    EXPECT_TRUE(record.write);
    EXPECT_EQ(record.port, 2070);
    EXPECT_EQ(record.peer, "192.0.2.5");
    EXPECT_EQ(record.file, "<img src=x onerror=alert(1)>");

    // Cut inside the peer address: the address and the name are absent.
    start.resize(50);
    record = std::get<TransferStartRecord>(DecodeConsoleRecord({kMsgTftpTransferStart, start}));
    EXPECT_EQ(record.number, 7u);
    EXPECT_EQ(record.peer, "0.0.0.0");
    EXPECT_EQ(record.file, "");
    // A name without its terminating zero ends at the payload.
    std::vector<uint8_t> unterminated(60, 0);
    unterminated.insert(unterminated.end(), 300, 'A');
    record = std::get<TransferStartRecord>(DecodeConsoleRecord({kMsgTftpTransferStart, unterminated}));
    // The 300 'A' bytes are cut to 260, the width of the name field that starts at 60.
    EXPECT_EQ(record.file, std::string(260, 'A'));
}

TEST(ConsoleRecords, ListsStopAtTheirPayload) {
    // Each claims more entries than it carries.
    std::vector<uint8_t> progress(12 + 40 + 20, 0);
    // The payload of 12 + 40 + 20 bytes holds one whole 40-byte entry, so the count of 1000000
    // gives one entry and the trailing 20 bytes are dropped rather than read as a partial entry.
    Put<uint32_t>(progress, 0, 1000000);
    Put<uint32_t>(progress, 12, 9);
    Put<uint32_t>(progress, 12 + 8, 100);
    auto transfers = std::get<TransferProgressRecord>(DecodeConsoleRecord({kMsgTftpStatistics, progress}));
    ASSERT_EQ(transfers.transfers.size(), 1u);
    EXPECT_EQ(transfers.transfers[0].first, 9u);
    EXPECT_EQ(transfers.transfers[0].second.bytes, 100u);

    // With a count of 0xFFFFFFFF, only the one whole 59-byte entry is read; the offered and
    // acknowledged times are the 64-bit values at 43 and 51.
    std::vector<uint8_t> leases(4 + 59 + 30, 0);
    Put<uint32_t>(leases, 0, 0xFFFFFFFF);
    PutText(leases, 4, "192.168.1.50");
    PutText(leases, 4 + 16, "52:54:00:12:34:56");
    Put<uint64_t>(leases, 4 + 43, 11);
    Put<uint64_t>(leases, 4 + 51, 22);
    auto list = std::get<LeaseListRecord>(DecodeConsoleRecord({kMsgDhcpLeaseList, leases}));
    ASSERT_EQ(list.leases.size(), 1u);
    EXPECT_EQ(list.leases[0].address, "192.168.1.50");
    EXPECT_EQ(list.leases[0].hardware, "52:54:00:12:34:56");
    EXPECT_EQ(list.leases[0].offered, 11u);
    EXPECT_EQ(list.leases[0].acknowledged, 22u);

    // Directory entries are 64-byte name fields after a four-byte count; five are claimed, but
    // only one whole entry and ten stray bytes are present.
    std::vector<uint8_t> directory(4 + 64 + 10, 0);
    Put<uint32_t>(directory, 0, 5);
    PutText(directory, 4, "pxelinux.0");
    auto names = std::get<DirectoryContentRecord>(DecodeConsoleRecord({kMsgDirectoryContent, directory}));
    EXPECT_EQ(names.names, std::vector<std::string>{"pxelinux.0"});
}

// Every type with an empty, a one-byte and a garbled payload: the decoder
// gives its record with empty fields and reads nothing outside.
TEST(ConsoleRecords, EveryTypeShortOrGarbled) {
    // The known types plus 4242, which no decoder handles and which must yield OtherRecord.
    const std::vector<uint32_t> types = {1, 2, 3, 100, 101, 102, 103, 104, 105, 106, 107, 108,
                                         109, 110, 111, 112, 113, 114, 115, 116, 117, 4242};
    std::vector<uint8_t> garbled(700);
    // A fixed pattern of arbitrary bytes, the same on every run.
    for (size_t i = 0; i < garbled.size(); ++i) garbled[i] = static_cast<uint8_t>(i * 37 + 0x80);
    for (uint32_t type : types) {
        for (const auto& payload : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF}, garbled}) {
            // The copy with shrink_to_fit asks for a capacity equal to the size, so a read past
            // the payload would leave the allocation instead of landing in spare capacity.
            std::vector<uint8_t> exact(payload);
            exact.shrink_to_fit();
            const ConsoleRecord record = DecodeConsoleRecord({type, exact});
            if (type == 4242) EXPECT_TRUE(std::holds_alternative<OtherRecord>(record));
            // A running-services payload shorter than four bytes cannot hold the mask, so the mask
            // reads as 0.
            if (type == kMsgRunningServices && exact.size() < 4)
                EXPECT_EQ(std::get<RunningServicesRecord>(record).mask, 0u);
        }
    }
    // Garbled texts keep their bytes (the web side replaces invalid UTF-8).
    std::vector<uint8_t> syslog(16, 0);
    PutText(syslog, 0, "10.0.0.1");
    // 0xC3 0x28 is not valid UTF-8, and the decoder keeps both bytes and the markup as they are.
    syslog.insert(syslog.end(), {0xC3, 0x28, '<', 'b', '>', 0});
    auto record = std::get<SyslogRecord>(DecodeConsoleRecord({kMsgSyslog, syslog}));
    EXPECT_EQ(record.from, "10.0.0.1");
    EXPECT_EQ(record.text, "\xC3\x28<b>");
}

TEST(ConsoleRecords, FixedRecordFields) {
    // PXE record layout: client at 0, hardware address at 16, server at 43, and the boot file from
    // 59 to the record's end at 188.
    std::vector<uint8_t> pxe(188, 0);
    PutText(pxe, 0, "10.0.0.9");
    PutText(pxe, 16, "52:54:00:aa:bb:cc");
    PutText(pxe, 43, "10.0.0.1");
    PutText(pxe, 59, "boot\\x86\\wdsnbp.com");
    auto p = std::get<PxeRecord>(DecodeConsoleRecord({kMsgProxyDhcpRecord, pxe}));
    EXPECT_EQ(p.client, "10.0.0.9");
    EXPECT_EQ(p.hardware, "52:54:00:aa:bb:cc");
    EXPECT_EQ(p.server, "10.0.0.1");
    EXPECT_EQ(p.file, "boot\\x86\\wdsnbp.com");

    // HTTP and FTP share one 676-byte layout, with the client at 0, the file at 16 and the status
    // text at 276; only the message type sets the ftp flag.
    std::vector<uint8_t> http(676, 0);
    PutText(http, 0, "10.0.0.9");
    PutText(http, 16, "/images/boot.wim");
    PutText(http, 276, "200 OK");
    auto h = std::get<FileServiceRecord>(DecodeConsoleRecord({kMsgHttpRecord, http}));
    EXPECT_FALSE(h.ftp);
    EXPECT_EQ(h.file, "/images/boot.wim");
    EXPECT_EQ(h.text, "200 OK");
    auto f = std::get<FileServiceRecord>(DecodeConsoleRecord({kMsgFtpRecord, http}));
    EXPECT_TRUE(f.ftp);

    // DNS answer layout: the name field runs from 0 to 1025, then the address field runs to 1041.
    std::vector<uint8_t> dns(1041, 0);
    PutText(dns, 0, "host.example");
    PutText(dns, 1025, "192.0.2.7");
    auto d = std::get<DnsRecord>(DecodeConsoleRecord({kMsgDnsAnswer, dns}));
    EXPECT_EQ(d.name, "host.example");
    EXPECT_EQ(d.address, "192.0.2.7");
}

}  // namespace
}  // namespace quilo::console
