#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dhcp/config/dhcp_settings.h"

namespace quilo {

// The DHCP settings block of the console link (reply 105, command 208),
// kDhcpSettingsBlockSize bytes. The layout is documented in settings_block.cpp.
std::vector<uint8_t> EncodeDhcpSettingsBlock(const DhcpSettings& settings);
// Reads a block as it stands (no validation: the console validated it). A
// block of the wrong size gives nothing; texts are cut at their field's end,
// boot-file names at 127 characters and encoded sizes at their area.
std::optional<DhcpSettings> DecodeDhcpSettingsBlock(std::span<const uint8_t> block);

// Console hooks: reply 105 (the published settings, or those of the settings
// file when the DHCP service has not loaded any) and command 208.
std::vector<uint8_t> DhcpSettingsBlockForConsole();
void StoreDhcpSettingsFromConsole(const uint8_t* block, size_t size);

}  // namespace quilo
