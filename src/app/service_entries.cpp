#include "app/service_entries.h"

#include "binl/binl_thread.h"
#include "binl/driver_query.h"
#include "core/console_link.h"
#include "core/service_registration.h"
#include "core/service_table.h"
#include "core/startup.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/config/dhcp_settings.h"
#include "dhcp/server/dhcp_thread.h"
#include "dhcp/server/proxy_binl_seam.h"
#include "dhcp/server/proxy_thread.h"
#include "dhcp/config/settings_block.h"
#include "fileserv/ftp_service.h"
#include "fileserv/nfs_service.h"
#include "fileserv/http_service.h"
#include "tftp/error_simulator.h"
#include "tftp/transfer_scheduler.h"
#include "udpserv/dns_relay.h"
#include "udpserv/sntp_server.h"
#include "udpserv/syslog_collector.h"

namespace quilo {
namespace {

// One record per service: its thread, what it derives from freshly loaded
// settings and the console commands it answers. Services without a record
// run the placeholder entry, which waits for its stop and traces its closing
// line.
const ServiceRegistration kServices[] = {
    {.index = kConsole, .entry = ConsoleThread},
    {.index = kDhcp,
     .entry = dhcpThread,
     .console = {.dhcpSettingsBlock = DhcpSettingsBlockForConsole,
                 .storeDhcpSettings = StoreDhcpSettingsFromConsole,
                 .deleteLease = DeleteLeaseFromConsole}},
    {.index = kPdhcp, .entry = proxyThread},
    {.index = kBinl, .entry = binl::BinlThread},
    {.index = kTftp,
     .entry = tftp::TftpListenerThread,
     .onSettingsLoaded = tftp::LoadErrorSimulatorPlan,
     .console = {.abortTftpTransfer = tftp::CancelTransfer}},
    {.index = kFtp, .entry = fileserv::FtpServiceThread},
    {.index = kSntp, .entry = SntpServerThread},
    {.index = kDns, .entry = DnsRelayThread},
    {.index = kSyslog, .entry = SyslogCollectorThread},
    {.index = kNfs, .entry = fileserv::NfsServiceThread},
    {.index = kHttp, .entry = fileserv::HttpServiceThread},
};

}  // namespace

void BindServiceEntries() {
    InstallCoreEntries();
    RegisterServices(kServices);
    // The DHCP settings (config) learn of a replacement without depending on
    // the lease side that acts on it.
    SetDhcpSettingsReplacedHook(OnDhcpSettingsReplaced);
    SetBinlDatagramHandler(binl::DispatchBinlDatagram);
}

}  // namespace quilo
