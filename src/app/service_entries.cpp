#include "app/service_entries.h"

#include "core/console_hooks.h"
#include "core/service_table.h"
#include "core/startup.h"
#include "dhcp/dhcp_server_state.h"
#include "dhcp/dhcp_thread.h"
#include "dhcp/proxy_handler.h"
#include "dhcp/proxy_thread.h"

namespace quilo {

void BindServiceEntries() {
    InstallCoreEntries();
    SetServiceEntry(kDhcp, dhcpThread);
    SetServiceEntry(kPdhcp, proxyThread);
    SetProxyDhcpHandler([](int port, DhcpPacket& packet, size_t& length) {
        return handleProxyRequest(port, packet, length);
    });
    ConsoleCommandHooks hooks = ConsoleHooks();
    hooks.deleteLease = DeleteLeaseFromConsole;
    SetConsoleCommandHooks(hooks);
    SetDhcpSettingsReplacedHook(OnDhcpSettingsReplaced);
    // Services not bound here run the placeholder entry, which waits for its
    // stop and traces its closing line.
}

}  // namespace quilo
