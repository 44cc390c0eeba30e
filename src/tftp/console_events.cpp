/*
 * Builds the byte payloads of the transfer console messages and posts the start and end ones.
 * Every payload carries PutEntry's transfer number and statistics words, written little-endian by
 * PutU32. The start payload adds the opcode, the peer address and the name after them; the
 * statistics payload puts a count and the time before its entries.
 */
#include "tftp/console_events.h"

#include <algorithm>
#include <cstring>

#include "core/console_channel.h"
#include "core/console_messages.h"

namespace quilo::tftp {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutEntry(std::vector<uint8_t>& out, const TransferRecord& record) {
    PutU32(out, record.transferNumber);
    for (int i = 0; i < kStatisticsWords; ++i) PutU32(out, record.stats.Get(static_cast<StatisticsWord>(i)));
}

}  // namespace

std::vector<uint8_t> TransferStartPayload(const TransferRecord& record) {
    std::vector<uint8_t> out;
    out.reserve(kTransferStartSize);
    PutEntry(out, record);
    PutU32(out, record.opcode);
    uint8_t address[16] = {};
    // The family is written little-endian, so AF_INET (2) gives bytes 02 00; the port and the IPv4
    // address are copied in the network order sockaddr_in holds, and the last 8 bytes stay zero.
    address[0] = static_cast<uint8_t>(AF_INET);
    address[1] = static_cast<uint8_t>(AF_INET >> 8);
    std::memcpy(address + 2, &record.peer.sin_port, 2);
    std::memcpy(address + 4, &record.peer.sin_addr, 4);
    out.insert(out.end(), address, address + sizeof address);
    uint8_t name[260] = {};
    // At most 259 name bytes are copied, so the 260-byte field always ends in a zero.
    std::memcpy(name, record.requestedName.data(), std::min<size_t>(record.requestedName.size(), sizeof name - 1));
    out.insert(out.end(), name, name + sizeof name);
    return out;
}

std::vector<uint8_t> TransferEndPayload(const TransferRecord& record) {
    std::vector<uint8_t> out;
    out.reserve(kTransferEndSize);
    PutEntry(out, record);
    return out;
}

std::vector<uint8_t> StatisticsPayload(const std::vector<const TransferRecord*>& busy, uint64_t now) {
    // Entries past the cap are left out; with 3 busy transfers the payload is 12 + 3 × 40 = 132
    // bytes.
    const size_t count = std::min(busy.size(), kMaxStatisticsEntries);
    std::vector<uint8_t> out;
    out.reserve(12 + 40 * count);
    PutU32(out, static_cast<uint32_t>(count));
    // The 64-bit time goes out as the low word, then the high word.
    PutU32(out, static_cast<uint32_t>(now));
    PutU32(out, static_cast<uint32_t>(now >> 32));
    for (size_t i = 0; i < count; ++i) PutEntry(out, *busy[i]);
    return out;
}

void PostTransferStart(const TransferRecord& record) {
    auto payload = TransferStartPayload(record);
    SendToConsole(kMsgTftpTransferStart, payload.data(), payload.size(), false);
}

void PostTransferEnd(const TransferRecord& record) {
    auto payload = TransferEndPayload(record);
    SendToConsole(kMsgTftpTransferEnd, payload.data(), payload.size(), false);
}

}  // namespace quilo::tftp
