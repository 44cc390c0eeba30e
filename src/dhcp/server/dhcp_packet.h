#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "dhcp/lease/hardware_address.h"

namespace quilo {

// BOOTP header as the handlers use it (offsets in bytes):
//
// | Offset | Size | Field                       |
// |--------|------|-----------------------------|
// | 0      | 1    | op (1 request, 2 reply)     |
// | 1      | 1    | htype                       |
// | 2      | 1    | hlen                        |
// | 10     | 2    | flags (bit 15 = broadcast)  |
// | 12     | 4    | ciaddr                      |
// | 16     | 4    | yiaddr                      |
// | 20     | 4    | siaddr                      |
// | 24     | 4    | giaddr                      |
// | 28     | 16   | chaddr                      |
// | 44     | 64   | sname                       |
// | 108    | 128  | file                        |
// | 236    | 4    | magic cookie 63 82 53 63    |
// | 240    | ...  | options                     |
namespace bootp {
inline constexpr size_t kOp = 0;
inline constexpr size_t kFlags = 10;
inline constexpr size_t kCiaddr = 12;
inline constexpr size_t kYiaddr = 16;
inline constexpr size_t kSiaddr = 20;
inline constexpr size_t kGiaddr = 24;
inline constexpr size_t kChaddr = 28;
inline constexpr size_t kSname = 44;
inline constexpr size_t kSnameSize = 64;
inline constexpr size_t kFile = 108;
inline constexpr size_t kFileSize = 128;
inline constexpr size_t kCookie = 236;
inline constexpr size_t kOptions = 240;
inline constexpr size_t kMinimumMessage = 236;
inline constexpr size_t kBufferSize = 1758;
inline constexpr uint8_t kMagicCookie[4] = {0x63, 0x82, 0x53, 0x63};
}  // namespace bootp

// A received datagram in its 1758-byte buffer; the answer is built in place.
struct DhcpPacket {
    std::span<uint8_t> buffer;  // the whole buffer
    size_t length = 0;          // bytes received

    std::span<const uint8_t> Received() const { return buffer.first(length); }
    uint32_t Address(size_t offset) const {
        uint32_t a;
        std::memcpy(&a, &buffer[offset], 4);
        return a;
    }
    void SetAddress(size_t offset, uint32_t networkOrder) { std::memcpy(&buffer[offset], &networkOrder, 4); }
    HardwareAddress Chaddr() const {
        HardwareAddress mac;
        std::memcpy(mac.data(), &buffer[bootp::kChaddr], 6);
        return mac;
    }
    bool HasCookie() const {
        return length >= bootp::kOptions && std::memcmp(&buffer[bootp::kCookie], bootp::kMagicCookie, 4) == 0;
    }
    bool BroadcastFlag() const { return (buffer[bootp::kFlags] & 0x80) != 0; }
};

// Payload of the first option with this code in the options after the magic
// cookie, or none. The walk stops at END, at the end of the data, and at an
// option whose length runs past the end.
std::optional<std::span<const uint8_t>> findOption(std::span<const uint8_t> message, uint8_t code);

}  // namespace quilo
