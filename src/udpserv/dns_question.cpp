#include "udpserv/dns_question.h"

#include <arpa/inet.h>

namespace quilo {
namespace {

// Header bytes the relay reads or changes.
constexpr size_t kFlagsHigh = 2;  // QR, OPCODE, AA, TC, RD
constexpr size_t kFlagsLow = 3;   // RA, Z, RCODE
constexpr size_t kQdcount = 4;
constexpr size_t kAncount = 6;
constexpr size_t kNscount = 8;
constexpr size_t kArcount = 10;
constexpr size_t kOptFixedSize = 11;  // root name, type, class, TTL, RDLEN
constexpr size_t kMaxPayload = 1029;
constexpr uint8_t kCompressionMark = 0xC0;
constexpr uint32_t kAnswerTtl = 300;

uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void AppendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Decodes an encoded name whose last byte is its terminating zero; none when a
// label would reach the terminator or beyond, or uses a compression pointer.
std::optional<std::string> DecodeName(std::span<const uint8_t> encoded) {
    std::string dotted;
    const size_t terminator = encoded.size() - 1;
    size_t at = 0;
    while (at < terminator) {
        const uint8_t length = encoded[at];
        if (length >= kCompressionMark) return std::nullopt;
        if (at + 1 + length > terminator) return std::nullopt;
        if (!dotted.empty()) dotted += '.';
        dotted.append(reinterpret_cast<const char*>(encoded.data() + at + 1), length);
        at += 1 + length;
    }
    return dotted;
}

}  // namespace

bool IsSimpleDnsQuery(std::span<const uint8_t> datagram) {
    if (datagram.size() < kDnsHeaderSize) return false;
    const unsigned opcode = (datagram[kFlagsHigh] >> 3) & 0x0F;
    const bool response = (datagram[kFlagsHigh] & 0x80) != 0;
    return !response && opcode == 0 && ReadU16(datagram, kQdcount) == 1;
}

namespace {

// Exactly one OPT record and nothing else after the question.
bool IsLoneOptRecord(std::span<const uint8_t> datagram, std::span<const uint8_t> rest) {
    if (ReadU16(datagram, kArcount) != 1 || ReadU16(datagram, kAncount) != 0 || ReadU16(datagram, kNscount) != 0)
        return false;
    if (rest.size() < kOptFixedSize || rest[0] != 0 || ReadU16(rest, 1) != kDnsTypeOpt) return false;
    return rest.size() == kOptFixedSize + ReadU16(rest, 9);
}

}  // namespace

std::optional<DnsQuestion> ParseDnsQuestion(std::span<const uint8_t> datagram) {
    if (datagram.size() < kDnsHeaderSize) return std::nullopt;
    const auto payload = datagram.subspan(kDnsHeaderSize);
    if (payload.size() > kMaxPayload || payload.size() < 5) return std::nullopt;

    size_t nameLength = 0;
    while (nameLength < payload.size() && payload[nameLength] != 0) ++nameLength;
    if (nameLength == payload.size()) return std::nullopt;  // no terminating zero
    ++nameLength;
    // One question and nothing after its type and class but an OPT record.
    if (nameLength > kDnsMaxEncodedName || nameLength + 4 > payload.size()) return std::nullopt;
    if (nameLength + 4 != payload.size() && !IsLoneOptRecord(datagram, payload.subspan(nameLength + 4)))
        return std::nullopt;

    auto name = DecodeName(payload.first(nameLength));
    if (!name) return std::nullopt;
    DnsQuestion question;
    question.name = std::move(*name);
    question.qtype = ReadU16(payload, nameLength);
    question.qclass = ReadU16(payload, nameLength + 2);
    question.querySize = kDnsHeaderSize + nameLength + 4;
    const bool typeAccepted = question.qtype == kDnsTypeA || question.qtype == kDnsTypeNs ||
                              question.qtype == kDnsTypeCname || question.qtype == kDnsTypeAaaa;
    if (!typeAccepted || question.qclass != kDnsClassIn) return std::nullopt;
    return question;
}

bool IsAnswerableAddress(uint32_t address) { return address != 0 && address != 0xFFFFFFFFu; }

std::vector<uint8_t> BuildDnsReply(std::span<const uint8_t> query, uint32_t address, bool noData) {
    std::vector<uint8_t> reply(query.begin(), query.end());
    if (reply.size() < kDnsHeaderSize) return reply;
    reply[kFlagsHigh] |= 0x80;
    reply[kArcount] = reply[kArcount + 1] = 0;  // an OPT record is not repeated
    const bool answered = IsAnswerableAddress(address) && !noData;
    if (noData && IsAnswerableAddress(address)) {
        reply[kFlagsLow] &= 0xF0;  // NOERROR, no record: the name has no address of that type
    } else if (answered) {
        AppendU16(reply, 0xC00C);
        AppendU16(reply, kDnsTypeA);
        AppendU16(reply, kDnsClassIn);
        AppendU16(reply, static_cast<uint16_t>(kAnswerTtl >> 16));
        AppendU16(reply, static_cast<uint16_t>(kAnswerTtl));
        AppendU16(reply, 4);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
        reply.insert(reply.end(), bytes, bytes + 4);
    } else {
        // RCODE 4 for a query that came with RCODE 0; RA and Z stay as sent.
        reply[kFlagsLow] = static_cast<uint8_t>((reply[kFlagsLow] & 0xF4) | 0x04);
    }
    reply[kAncount] = 0;
    reply[kAncount + 1] = answered ? 1 : 0;
    return reply;
}

}  // namespace quilo
