#include "udpserv/sntp_packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace quilo {
namespace {

constexpr uint8_t kTemplateByte0 = 0x14;  // LI 0, VN 2, mode 4 (server)
constexpr uint8_t kStratum = 10;
constexpr uint8_t kPoll = 10;
constexpr uint8_t kModeClient = 3;
constexpr unsigned kMaxReplyVersion = 3;

constexpr size_t kReferenceId = 12;
constexpr size_t kReferenceTime = 16;
constexpr size_t kOriginateTime = 24;
constexpr size_t kReceiveTime = 32;
constexpr size_t kTransmitTime = 40;
constexpr size_t kTransmitFraction = 44;

// Entry m is floor(m * 2^32 / 1000); entry 1000 would be 2^32 and wraps to 0.
constexpr std::array<uint32_t, 1001> MakeFractionTable() {
    std::array<uint32_t, 1001> table{};
    for (uint64_t m = 0; m < 1000; ++m) table[m] = static_cast<uint32_t>((m << 32) / 1000);
    return table;
}
constexpr auto kFractionTable = MakeFractionTable();

void PutU32(SntpPacket& packet, size_t at, uint32_t networkOrder) {
    std::memcpy(packet.data() + at, &networkOrder, 4);
}

}  // namespace

SntpClock ReadSntpClock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return SntpClock{now.tv_sec, static_cast<unsigned>(now.tv_nsec / 1000000)};
}

uint32_t MillisecondFraction(unsigned milliseconds) {
    return milliseconds < kFractionTable.size() ? kFractionTable[milliseconds] : 0;
}

SntpPacket MakeSntpTemplate(uint32_t referenceId) {
    SntpPacket packet{};
    packet[0] = kTemplateByte0;
    packet[1] = kStratum;
    packet[2] = kPoll;
    PutU32(packet, kReferenceId, referenceId);
    return packet;
}

bool SntpResponder::SentRecently(uint32_t fraction) const {
    // Only slots that hold a reply count: an empty ring must not refuse the
    // clients that send a zero transmit timestamp.
    const size_t filled = static_cast<size_t>(std::min<uint64_t>(replies_, kRingSize));
    return std::find(recent_.begin(), recent_.begin() + filled, fraction) != recent_.begin() + filled;
}

std::optional<SntpPacket> SntpResponder::Answer(std::span<const uint8_t> request, SntpClock now) {
    if (request.size() < kSntpPacketSize || (request[0] & 0x07) != kModeClient) return std::nullopt;
    // Version 0 is no version at all: answering it would send a reply that
    // no client can read (and invite a reflection loop of malformed packets).
    if (((request[0] >> 3) & 0x07) == 0) return std::nullopt;
    uint32_t requestFraction;
    std::memcpy(&requestFraction, request.data() + kTransmitFraction, 4);
    if (SentRecently(requestFraction)) return std::nullopt;

    SntpPacket reply = template_;
    const unsigned version = std::min<unsigned>((request[0] >> 3) & 0x07, kMaxReplyVersion);
    reply[0] = static_cast<uint8_t>((template_[0] & 0xC7) | version << 3);
    std::memcpy(reply.data() + kOriginateTime, request.data() + kTransmitTime, 8);

    const uint32_t seconds = htonl(static_cast<uint32_t>(now.unixSeconds + kNtpEpochOffset));
    const uint32_t fraction = htonl(MillisecondFraction(now.milliseconds));
    for (size_t at : {kReferenceTime, kReceiveTime, kTransmitTime}) {
        PutU32(reply, at, seconds);
        PutU32(reply, at + 4, fraction);
    }
    recent_[replies_ % kRingSize] = fraction;
    ++replies_;
    return reply;
}

}  // namespace quilo
