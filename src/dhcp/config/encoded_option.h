#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quilo {

inline constexpr size_t kOptionPayloadMax = 255;

// A DHCP option exactly as it goes on the wire: code, length, payload. size
// counts the bytes to send; 0 means the record sends nothing. (A Pad entry is
// two zero bytes with size 2, so it is told apart from an unused record.)
struct EncodedOption {
    std::array<uint8_t, 2 + kOptionPayloadMax> bytes{};
    uint16_t size = 0;

    bool Empty() const { return size == 0; }
    uint8_t Code() const { return bytes[0]; }
    uint8_t PayloadLength() const { return bytes[1]; }
    std::span<const uint8_t> Wire() const { return {bytes.data(), size}; }
    bool operator==(const EncodedOption&) const = default;
};

}  // namespace quilo
