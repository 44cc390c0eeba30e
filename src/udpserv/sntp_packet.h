#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quilo {

// SNTP packet, 48 bytes, every field big-endian:
//   byte  size  field
//   0     1     LI (2 bits), VN (3 bits), mode (3 bits)
//   1     1     stratum
//   2     1     poll
//   3     1     precision
//   4     4     root delay
//   8     4     root dispersion
//   12    4     reference identifier
//   16    8     reference timestamp
//   24    8     originate timestamp
//   32    8     receive timestamp
//   40    8     transmit timestamp
// A timestamp is 32 bits of seconds since 1900 and 32 bits of fraction.
inline constexpr size_t kSntpPacketSize = 48;
using SntpPacket = std::array<uint8_t, kSntpPacketSize>;

// Seconds from 1900 (the NTP era) to 1970 (the Unix epoch).
inline constexpr uint32_t kNtpEpochOffset = 2208988800u;

// A calendar time as the server reads it once per reply.
struct SntpClock {
    int64_t unixSeconds = 0;
    unsigned milliseconds = 0;  // 0..999
};
SntpClock ReadSntpClock();

// floor(ms * 2^32 / 1000) for 0..999; 0 for anything else.
uint32_t MillisecondFraction(unsigned milliseconds);

// The server's reply template: LI 0, VN 2, mode 4, stratum 10, poll 10,
// precision 0, no delay or dispersion, the reference identifier given
// (network order), timestamps empty.
SntpPacket MakeSntpTemplate(uint32_t referenceId);

// Answers client requests from one template and remembers the transmit
// fractions of its last ten replies, so that a reply that comes back (a loop
// between two servers, or a reflection) is not answered again.
class SntpResponder {
public:
    explicit SntpResponder(uint32_t referenceId) : template_(MakeSntpTemplate(referenceId)) {}

    // The reply to a datagram, or none: shorter than a packet, not mode 3
    // (client), or carrying one of our recent transmit fractions.
    std::optional<SntpPacket> Answer(std::span<const uint8_t> request, SntpClock now);

private:
    static constexpr size_t kRingSize = 10;
    bool SentRecently(uint32_t fraction) const;

    SntpPacket template_;
    std::array<uint32_t, kRingSize> recent_{};  // network-order fractions
    uint64_t replies_ = 0;
};

}  // namespace quilo
