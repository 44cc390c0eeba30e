/*
 * Connects the DHCP settings codec to the console by registering its rendering and field-setting
 * functions as the DhcpSettingsView.
 */
#include "dhcp/config/console_fields.h"
#include "gui/dhcp_settings_view.h"

namespace quilo::console {
namespace {

std::vector<std::string> Show(const std::vector<uint8_t>& block) { return RenderDhcpSettingsBlock(block); }

std::optional<std::string> Set(std::vector<uint8_t>& block, std::string_view key, std::string_view value,
                               bool binlEnabled) {
    Verdict verdict = SetDhcpFieldInBlock(block, key, value, binlEnabled);
    // A verdict that tests true means the change was accepted, so no reason is returned.
    if (verdict) return std::nullopt;
    return verdict.message;
}

}  // namespace

void InstallDhcpSettingsView() { SetDhcpSettingsView(DhcpSettingsView{Show, Set}); }

}  // namespace quilo::console
