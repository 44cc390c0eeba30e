/*
 * Starts this process's DHCP and proxyDHCP threads from a freshly written Quilo.ini in the temp
 * dir, and tears them down again. The services mask enables DHCP, proxyDHCP and TFTP, and logging
 * goes to dir/log at level 9. ready_ is set only after both starts succeed, the DHCP settings
 * become current and a pause longer than both threads' start delays has passed. The destructor
 * stops the proxy before DHCP.
 */
#include "proxy_services_runner.h"

#include <cstdio>

#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/config/dhcp_settings.h"
#include "dhcp/server/dhcp_thread.h"
#include "dhcp/server/proxy_handler.h"
#include "dhcp/server/proxy_thread.h"
#include "platform/event.h"

namespace quilo::test {

ProxyServices::ProxyServices(const TempDir& dir, const std::string& dhcpSection) {
    ResetProcessSettings();
    dir.Write("Quilo.ini", "[DHCP]\n" + dhcpSection);
    IniPath = dir.File("Quilo.ini");
    UpdateSettings([&](SettingsImage& s) {
        s.QUILO_Services = static_cast<int32_t>(kMaskDhcp | kMaskPdhcp | kMaskTftp);
        s.LogLevel = 9;
        std::snprintf(s.QUILO_LogFile, sizeof s.QUILO_LogFile, "%s", dir.File("log").c_str());
    });
    RefreshLocalAddresses();
    SetServiceEntry(kDhcp, dhcpThread);
    SetServiceEntry(kPdhcp, proxyThread);
    if (!StartService(kDhcp) || !StartService(kPdhcp)) return;
    // Both threads pause before their first receive (1000 and 1500 ms).
    if (!WaitUntil([] { return CurrentDhcpSettings() != nullptr; }, 20000)) return;
    // 1800 ms outlasts the longer of the two pauses (1500 ms) with some margin.
    SleepMs(1800);
    ready_ = true;
}

ProxyServices::~ProxyServices() {
    // Entries neither running nor holding a socket are skipped, so a constructor that returned
    // early leaves nothing here to stop.
    for (int index : {kPdhcp, kDhcp}) {
        if (!ServiceRunning(index) && !ServiceSocket(index)) continue;
        SetServiceRunning(index, false);
        WakeService(index);
        WaitForServiceThread(index, 20000);
        ReleaseService(index);
    }
}

}  // namespace quilo::test
