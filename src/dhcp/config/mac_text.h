#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "dhcp/config/text_util.h"

namespace quilo {

// "01:02:03:ab:bc:de": six pairs of hexadecimal digits and five colons.
inline constexpr size_t kMacTextLength = 17;

// Reads a hardware address whose shape the caller's pattern has checked.
inline std::array<uint8_t, 6> ReadMacText(std::string_view text) {
    std::array<uint8_t, 6> mac{};
    for (size_t i = 0; i < mac.size() && i * 3 + 1 < text.size(); ++i) {
        int high = dhcp_text_util::HexDigit(text[i * 3]);
        int low = dhcp_text_util::HexDigit(text[i * 3 + 1]);
        mac[i] = static_cast<uint8_t>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
    }
    return mac;
}

}  // namespace quilo
