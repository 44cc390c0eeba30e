#include "app/service_entries.h"

#include "core/console_hooks.h"
#include "core/console_link.h"
#include "core/service_table.h"
#include "core/settings_store.h"
#include "core/startup.h"
#include "dhcp/dhcp_server_state.h"
#include "dhcp/dhcp_thread.h"
#include "dhcp/proxy_handler.h"
#include "dhcp/proxy_thread.h"
#include "dhcp/settings_block.h"
#include "fileserv/http_service.h"
#include "tftp/error_simulator.h"
#include "tftp/transfer_scheduler.h"
#include "udpserv/dns_relay.h"
#include "udpserv/sntp_server.h"
#include "udpserv/syslog_collector.h"

namespace quilo {

void BindServiceEntries() {
    InstallCoreEntries();
    SetServiceEntry(kConsole, ConsoleThread);
    SetServiceEntry(kDhcp, dhcpThread);
    SetServiceEntry(kPdhcp, proxyThread);
    SetServiceEntry(kTftp, tftp::TftpListenerThread);
    SetServiceEntry(kSntp, SntpServerThread);
    SetServiceEntry(kDns, DnsRelayThread);
    SetServiceEntry(kSyslog, SyslogCollectorThread);
    SetServiceEntry(kHttp, fileserv::HttpServiceThread);
    // Services not bound here run the placeholder entry, which waits for its
    // stop and traces its closing line.

    SetSettingsLoadedHook(tftp::LoadErrorSimulatorPlan);
    SetProxyDhcpHandler([](int port, DhcpPacket& packet, size_t& length) {
        return handleProxyRequest(port, packet, length);
    });
    ConsoleCommandHooks hooks = ConsoleHooks();
    hooks.abortTftpTransfer = tftp::CancelTransfer;
    hooks.dhcpSettingsBlock = DhcpSettingsBlockForConsole;
    hooks.storeDhcpSettings = StoreDhcpSettingsFromConsole;
    hooks.deleteLease = DeleteLeaseFromConsole;
    SetConsoleCommandHooks(hooks);
    SetDhcpSettingsReplacedHook(OnDhcpSettingsReplaced);
}

}  // namespace quilo
