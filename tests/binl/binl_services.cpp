/*
 * Starts DHCP, proxyDHCP, TFTP and BINL inside this process for the BINL tests, and stops them
 * again. Start writes an ini, points the settings, log and working directory at the test
 * directories, registers each service's thread function and the BINL datagram hook, then waits
 * until the log shows a finished preparation cycle. Stop waits for the threads in reverse order
 * and restores the BINL hooks.
 */
#include "binl_services.h"

#include <cstdlib>

#include "binl/binl_thread.h"
#include "binl/driver_query.h"
#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/server/dhcp_thread.h"
#include "dhcp/server/proxy_binl_seam.h"
#include "dhcp/server/proxy_thread.h"
#include "platform/event.h"
#include "tftp/transfer_scheduler.h"

namespace quilo::test {

bool StartBinlServices(const TempDir& dir, const std::string& root, const std::string& temp) {
    ::setenv("TEMP", temp.c_str(), 1);
    // Settings left over from an earlier test must be cleared before the ini and overrides are
    // applied.
    ResetProcessSettings();
    dir.Write("Quilo.ini", "[DHCP]\nDHCP_BootFile=" + ComposeBootFileList(1) + "\nDHCP_BINL_BM_Mode=1\n");
    IniPath = dir.File("Quilo.ini");
    UpdateSettings([&](SettingsImage& s) {
        s.QUILO_Services = static_cast<int32_t>(kMaskDhcp | kMaskPdhcp | kMaskTftp | kMaskBinl);
        s.LogLevel = 9;
        CopySettingText(s.QUILO_LogFile, dir.File("log").c_str());
    });
    // The services run with the TFTP root as their working directory.
    if (!SetWorkingDirectory(root)) return false;
    RefreshLocalAddresses();
    SetServiceEntry(kDhcp, dhcpThread);
    SetServiceEntry(kPdhcp, proxyThread);
    SetServiceEntry(kTftp, tftp::TftpListenerThread);
    SetServiceEntry(kBinl, binl::BinlThread);
    // Routes the BINL datagrams that proxyDHCP receives into BINL. StopBinlServices clears this
    // hook again.
    SetBinlDatagramHandler(binl::DispatchBinlDatagram);
    binl::SetBinlStartDelay(300);
    for (int index : {kDhcp, kPdhcp, kTftp, kBinl})
        if (!StartService(index)) return false;
    // A quoted "End" in the log marks the end of the first preparation cycle. The wait gives up
    // after 60000 ms.
    if (!WaitUntil([&] { return dir.Read("log").find("\"End\"") != std::string::npos; }, 60000)) return false;
    SleepMs(1500);  // the proxy thread's pause before its first receive
    return true;
}

void StopBinlServices() {
    StopServices(true);
    for (int index : {kBinl, kTftp, kPdhcp, kDhcp}) WaitForServiceThread(index, 20000);
    SetBinlDatagramHandler(nullptr);
    binl::SetBinlStartDelay(3000);
}

}  // namespace quilo::test
