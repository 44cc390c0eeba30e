#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dhcp/config/verdict.h"

namespace quilo {

inline constexpr size_t kListEntryTextMax = 49;

// One "DHCP_StaticLease<n>" entry: "01:02:03:ab:bc:de|192.168.20.5".
struct StaticLease {
    std::string text;
    std::array<uint8_t, 6> mac{};
    uint32_t address = 0;  // network order
    bool active = false;   // the text was accepted; an inactive entry never matches

    bool Matches(std::span<const uint8_t, 6> clientMac) const;
    bool operator==(const StaticLease&) const = default;
};

// Fills mac, address and active = true on success; leaves them untouched otherwise.
Verdict validateStaticLease(std::string_view text, StaticLease& out);

}  // namespace quilo
