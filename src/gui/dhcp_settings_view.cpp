/*
 * Holds the one view the console uses. Setting it replaces it by copy, and until then both
 * pointers stay null.
 */
#include "gui/dhcp_settings_view.h"

namespace quilo::console {

namespace {
DhcpSettingsView g_view;
}

void SetDhcpSettingsView(const DhcpSettingsView& view) { g_view = view; }
const DhcpSettingsView& TheDhcpSettingsView() { return g_view; }

}  // namespace quilo::console
