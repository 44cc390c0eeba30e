/*
 * Validates a "MAC[|MASK]" filter text into address and mask bytes and matches client addresses
 * under that mask.
 */
#include "dhcp/config/mac_filters.h"

#include "dhcp/config/dhcp_messages.h"
#include "dhcp/config/mac_text.h"
#include "dhcp/config/patterns.h"
#include "dhcp/config/text_util.h"

namespace quilo {

bool MacFilter::Matches(std::span<const uint8_t, 6> clientMac) const {
    if (!active) return false;
    for (size_t i = 0; i < mac.size(); ++i)
        if ((mac[i] ^ clientMac[i]) & mask[i]) return false;
    return true;
}

Verdict validateMacFilter(std::string_view text, MacFilter& out) {
    text = dhcp_text_util::UpToNul(text);
    if (!dhcp_patterns::MacFilter().FullMatch(text)) return Verdict::Refuse(dhcp_text::kMacFilterShape);
    std::array<uint8_t, 6> mask{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The mask begins after the 17 address characters and the "|".
    if (text.size() > kMacTextLength) mask = ReadMacText(text.substr(kMacTextLength + 1));
    if (mask == std::array<uint8_t, 6>{}) return Verdict::Refuse(dhcp_text::kMacFilterMatchesAll);
    out.mac = ReadMacText(text);
    out.mask = mask;
    out.active = true;
    return Verdict::Accept();
}

}  // namespace quilo
