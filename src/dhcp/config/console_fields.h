#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dhcp/config/dhcp_settings.h"

namespace quilo {

// What the command-line console needs for "show DHCP settings" and "set one
// DHCP field". Fields are named by their ini keys ("DHCP_IP_Mask",
// "DHCP_Option3", "DHCP_StaticLease10", ...).

// The settings as readable lines "Name = value", derived forms included.
std::vector<std::string> RenderDhcpSettings(const DhcpSettings& settings);
// Every field name that SetDhcpField accepts, in display order.
std::vector<std::string> DhcpFieldNames();

// Validates the new text of one field with the validators the service uses
// and, when accepted, stores it and its derived form in settings. A refused
// text leaves settings unchanged and gives the validator's exact message; an
// unknown field name gives "Unknown DHCP field <name>". An empty text
// clears a list slot, the Boot File, routers or name servers. With BINL
// enabled, a new boot-manager mode also rewrites the Boot File with the
// mode's list, as the desktop console does.
Verdict SetDhcpField(DhcpSettings& settings, std::string_view field, std::string_view text,
                     bool binlEnabled = false);

// The same on a console block (reply 105 in, command 208 payload out).
Verdict SetDhcpFieldInBlock(std::vector<uint8_t>& block, std::string_view field, std::string_view text,
                            bool binlEnabled = false);
std::vector<std::string> RenderDhcpSettingsBlock(std::span<const uint8_t> block);

}  // namespace quilo
