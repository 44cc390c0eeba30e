#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dhcp/config/verdict.h"

namespace quilo {

// One "DHCP_MacFilter<n>" entry: "MAC[|MASK]". A mask bit set to 1 makes the
// corresponding address bit required for a match.
struct MacFilter {
    std::string text;
    std::array<uint8_t, 6> mac{};
    std::array<uint8_t, 6> mask{};
    bool active = false;  // the text was accepted; an inactive entry never matches

    bool Matches(std::span<const uint8_t, 6> clientMac) const;
    bool operator==(const MacFilter&) const = default;
};

// Fills mac, mask (all ones when absent) and active = true on success.
Verdict validateMacFilter(std::string_view text, MacFilter& out);

}  // namespace quilo
