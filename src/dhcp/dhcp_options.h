#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dhcp/boot_files.h"
#include "dhcp/verdict.h"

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

inline constexpr size_t kOptionTextMax = 569;

// One "DHCP_Option<n>" entry. An accepted option-67 entry is the marker
// code 67, length 0; the answer takes the client's name from the option-67
// table instead.
struct OptionRecord {
    std::string text;
    EncodedOption encoded;
    bool operator==(const OptionRecord&) const = default;
};

// Validates one option entry and encodes it. A "67|" entry is parsed into
// option67 (see parseBootFileList for how a non-empty table is compared).
Verdict validateDhcpOption(std::string_view text, EncodedOption& encoded, BootFileTable& option67);

// Address encoding shared by the address families and the router and
// name-server fields: comma-separated dotted addresses, each neither 0.0.0.0
// nor 255.255.255.255, at most 63 of them. Returns false on any failure.
bool EncodeAddressList(std::string_view list, uint8_t code, EncodedOption& encoded);

}  // namespace quilo
