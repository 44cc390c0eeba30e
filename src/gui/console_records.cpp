/*
 * Decodes service event payloads into the typed records of console_records.h. Text, U32 and U64
 * read one field at a given offset and return an empty or zero value when the field lies past the
 * payload. The per-type decoders combine these readers at fixed offsets. The list decoders
 * (transfers, leases, interfaces, directory names) stop at the announced count or at the last
 * entry that fits, whichever comes first. DecodeConsoleRecord picks the decoder by frame type; any
 * type it does not know becomes an OtherRecord.
 */
#include "gui/console_records.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/console_commands.h"
#include "core/console_messages.h"
#include "core/local_addresses.h"
#include "platform/net_interfaces.h"

namespace quilo::console {
namespace {

using Bytes = std::span<const uint8_t>;

// Zero-terminated text in a fixed field; empty when the field lies outside.
std::string Text(Bytes data, size_t offset, size_t size) {
    // An offset at or past the end gives an empty string, and the size is clamped to what remains.
    // Example: a 20-byte payload read at offset 16 with size 260 looks at 4 bytes only.
    if (offset >= data.size()) return {};
    size = std::min(size, data.size() - offset);
    const char* begin = reinterpret_cast<const char*>(data.data() + offset);
    // strnlen stops at the first zero or at the field's end, so a field that is not terminated
    // still ends inside the payload.
    return std::string(begin, strnlen(begin, size));
}

uint32_t U32(Bytes data, size_t offset) {
    uint32_t value = 0;
    // The bytes are copied in host order. A field that does not fit completely stays 0; it is
    // never half-filled.
    if (offset + 4 <= data.size()) std::memcpy(&value, data.data() + offset, 4);
    return value;
}

uint64_t U64(Bytes data, size_t offset) {
    uint64_t value = 0;
    if (offset + 8 <= data.size()) std::memcpy(&value, data.data() + offset, 8);
    return value;
}

// TFTP statistics, nine words:
//
//   | offset | size | field                 |
//   |--------|------|-----------------------|
//   | 0      | 4    | list size             |
//   | 4      | 4    | bytes moved           |
//   | 8      | 4    | recoveries            |
//   | 12     | 4    | file size             |
//   | 16     | 16   | start time (twice)    |
//   | 32     | 4    | state                 |
TransferStats Statistics(Bytes data, size_t offset) {
    // Braces follow TransferStats' member order: bytes, recoveries, file size, state, start time.
    // The list-size word at offset 0 is not read.
    return {U32(data, offset + 4), U32(data, offset + 8), U32(data, offset + 12), U32(data, offset + 32),
            U64(data, offset + 16)};
}

// number, statistics (36), opcode, peer address (family, port BE, IPv4, zero), file name (260)
TransferStartRecord TransferStarted(Bytes data) {
    TransferStartRecord record;
    record.number = U32(data, 0);
    record.stats = Statistics(data, 4);
    // An opcode word of 2 marks a write; any other value is treated as a read.
    record.write = U32(data, 40) == 2;
    // The port is big-endian in bytes 46 and 47, so it is assembled by hand and not with U32. It
    // is set only when both bytes are present.
    if (data.size() >= 48) record.port = static_cast<uint16_t>(data[46] << 8 | data[47]);
    record.peer = DottedAddress(U32(data, 48));
    record.file = Text(data, 60, 260);
    return record;
}

// count, two reserved words, then 40 bytes per transfer: number and statistics.
TransferProgressRecord TransferProgress(Bytes data) {
    TransferProgressRecord record;
    const uint32_t count = U32(data, 0);
    // Entries start after 12 bytes of header, and one is decoded only when all 40 of its bytes
    // fit. Example: count 3 over a 92-byte payload decodes two entries, because the third would
    // end at byte 132.
    for (uint32_t i = 0; i < count && 12 + (i + 1) * 40 <= data.size(); ++i) {
        const size_t at = 12 + i * 40;
        record.transfers.emplace_back(U32(data, at), Statistics(data, at + 4));
    }
    return record;
}

// count, then 59 bytes per lease: address text (16), hardware address text
// (27), offer time (8), acknowledge time (8).
LeaseListRecord LeaseList(Bytes data) {
    constexpr size_t kRecord = 59;
    LeaseListRecord record;
    record.count = U32(data, 0);
    // Here the loop bound is the announced count kept in the record. A count of 5 over 122 bytes
    // decodes two leases and still reports 5.
    for (uint32_t i = 0; i < record.count && 4 + (i + 1) * kRecord <= data.size(); ++i) {
        const size_t at = 4 + i * kRecord;
        record.leases.push_back({Text(data, at, 16), Text(data, at + 16, 27), U64(data, at + 43), U64(data, at + 51)});
    }
    return record;
}

InterfaceListRecord InterfaceList(Bytes data) {
    InterfaceListRecord record;
    // The count is capped at kMaxLocalAddresses before the loop. Each entry takes 8 bytes, and the
    // address comes from its first four.
    const uint32_t count = std::min<uint32_t>(U32(data, 0), kMaxLocalAddresses);
    for (uint32_t i = 0; i < count && 4 + (i + 1) * 8 <= data.size(); ++i)
        record.addresses.push_back(DottedAddress(U32(data, 4 + i * 8)));
    return record;
}

DirectoryContentRecord DirectoryContent(Bytes data) {
    DirectoryContentRecord record;
    const uint32_t count = U32(data, 0);
    // Names sit in fixed slots of kDirectoryNameField bytes, and each is cut at its first zero.
    for (uint32_t i = 0; i < count && 4 + (i + 1) * kDirectoryNameField <= data.size(); ++i)
        record.names.push_back(Text(data, 4 + i * kDirectoryNameField, kDirectoryNameField));
    return record;
}

}  // namespace

const char* TransferStateName(uint32_t state) {
    switch (state) {
        case 0: return "running";
        case 1: return "succeeded";
        case 2: return "cancelled";
        case 3: return "failed";
    }
    // Any state other than 0 to 3 prints as "unknown".
    return "unknown";
}

ConsoleRecord DecodeConsoleRecord(const ConsoleFrame& frame) {
    const Bytes data(frame.payload);
    switch (frame.type) {
        // Whole-payload texts end at the first zero byte or at the end of the payload.
        case kMsgLogLine: return LogLineRecord{Text(data, 0, data.size())};
        case kMsgMessageBox: return NoticeRecord{false, Text(data, 0, data.size())};
        case kMsgErrorBox: return NoticeRecord{true, Text(data, 0, data.size())};
        case kMsgTftpTransferStart: return TransferStarted(data);
        case kMsgTftpTransferEnd: return TransferEndRecord{U32(data, 0), Statistics(data, 4)};
        case kMsgTftpStatistics: return TransferProgress(data);
        case kMsgDhcpLeaseList: return LeaseList(data);
        // The sender's address takes the first 16 bytes, and the message runs to the end of the
        // payload.
        case kMsgSyslog: return SyslogRecord{Text(data, 0, 16), Text(data, 16, data.size())};
        case kMsgRunningServices: return RunningServicesRecord{U32(data, 0)};
        case kMsgInterfaceList: return InterfaceList(data);
        case kMsgEndOfInit: return EndOfInitRecord{};
        case kMsgDnsAnswer: return DnsRecord{Text(data, 0, 1025), Text(data, 1025, 16)};
        case kMsgBinlRecord: return BinlRecord{Text(data, 0, 16), Text(data, 16, 40), Text(data, 56, 500)};
        case kMsgProxyDhcpRecord:
            return PxeRecord{Text(data, 0, 16), Text(data, 16, 27), Text(data, 43, 16), Text(data, 59, 129)};
        case kMsgFtpRecord: return FileServiceRecord{true, Text(data, 0, 16), Text(data, 16, 260), Text(data, 276, 400)};
        case kMsgHttpRecord:
            return FileServiceRecord{false, Text(data, 0, 16), Text(data, 16, 260), Text(data, 276, 400)};
        case kMsgSntpClient: return SntpRecord{Text(data, 0, 16)};
        case kMsgWorkingDirectory: return WorkingDirectoryRecord{Text(data, 0, data.size())};
        case kMsgDirectoryContent: return DirectoryContent(data);
    }
    // The size is recorded so a formatter can report it; the payload itself is dropped.
    return OtherRecord{frame.type, frame.payload.size()};
}

}  // namespace quilo::console
