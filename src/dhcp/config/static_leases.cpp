/*
 * Checks a static-lease text and, once it passes, fills the entry that Matches later compares
 * against a client's hardware address.
 */
#include "dhcp/config/static_leases.h"

#include <algorithm>

#include "dhcp/config/address_fields.h"
#include "dhcp/config/dhcp_messages.h"
#include "dhcp/config/mac_text.h"
#include "dhcp/config/patterns.h"
#include "dhcp/config/text_util.h"

namespace quilo {

bool StaticLease::Matches(std::span<const uint8_t, 6> clientMac) const {
    // An entry that was never accepted matches no client, even when its mac bytes equal the
    // client's.
    return active && std::equal(mac.begin(), mac.end(), clientMac.begin());
}

Verdict validateStaticLease(std::string_view text, StaticLease& out) {
    text = dhcp_text_util::UpToNul(text);
    if (!dhcp_patterns::StaticLease().FullMatch(text)) return Verdict::Refuse(dhcp_text::kStaticLeaseShape);
    auto address = ConvertDottedAddress(text.substr(kMacTextLength + 1));
    if (!address || *address == 0 || *address == 0xFFFFFFFFu) return Verdict::Refuse(dhcp_text::kStaticLeaseAddress);
    out.mac = ReadMacText(text);
    out.address = *address;
    out.active = true;
    return Verdict::Accept();
}

}  // namespace quilo
