#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::console {

// How the console shows and changes the DHCP settings block (replies 105,
// command 208). The block's layout belongs to the DHCP settings codec, which
// registers these when it is built in; without them the console can fetch the
// block but not read it.
struct DhcpSettingsView {
    // Readable "key=value" lines for the block.
    std::vector<std::string> (*show)(const std::vector<uint8_t>& block) = nullptr;
    // Changes one named setting in the block; the reason on failure. With
    // BINL enabled a new boot-manager mode also rewrites the Boot File.
    std::optional<std::string> (*set)(std::vector<uint8_t>& block, std::string_view key, std::string_view value,
                                      bool binlEnabled) = nullptr;
};

// The view backed by the DHCP settings codec.
void InstallDhcpSettingsView();

void SetDhcpSettingsView(const DhcpSettingsView& view);
const DhcpSettingsView& TheDhcpSettingsView();

}  // namespace quilo::console
