// A real PXE ROM (QEMU's iPXE for BIOS) against the proxyDHCP service, with
// dnsmasq handing out the addresses. Everything runs in namespaces that the
// test creates: this process's private one holds a bridge with QEMU's tap and
// Quilo's address; a named one holds dnsmasq behind a veth on the bridge.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/dhcp_server_state.h"
#include "dhcp/dhcp_thread.h"
#include "dhcp/proxy_handler.h"
#include "dhcp/proxy_thread.h"
#include "platform/event.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using testing::RunCommand;
using testing::TempDir;

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// Ends the process whose id a pid file holds, if any.
void KillFromPidFile(const std::string& pidFile, int signal = SIGKILL) {
    std::ifstream in(pidFile);
    long pid = 0;
    if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), signal);
}

class PxeRomNetwork {
public:
    explicit PxeRomNetwork(const TempDir& dir)
        : id_(std::to_string(::getpid())), serverNs_("qrom" + id_), bridge_("qrb" + id_), tap_("qrt" + id_),
          veth_("qrv" + id_), dnsmasqPid_(dir.File("dnsmasq.pid")) {
        created_ = RunCommand("ip netns add " + serverNs_) == 0;
        ok_ = created_ &&
              RunCommand("ip link add " + bridge_ + " type bridge && ip link set " + bridge_ + " up && " +
                         "ip addr add 192.168.20.1/24 dev " + bridge_ + " && " + "ip tuntap add dev " + tap_ +
                         " mode tap && ip link set " + tap_ + " master " + bridge_ + " up && " + "ip link add " +
                         veth_ + " type veth peer name eth0 netns " + serverNs_ + " && ip link set " + veth_ +
                         " master " + bridge_ + " up") == 0 &&
              RunCommand("ip netns exec " + serverNs_ +
                         " sh -c 'ip addr add 192.168.20.2/24 dev eth0 && ip link set eth0 up && ip link set lo up'") ==
                  0 &&
              RunCommand("ip netns exec " + serverNs_ +
                         " dnsmasq --port=0 --interface=eth0 --bind-interfaces --no-resolv --no-hosts "
                         "--dhcp-range=192.168.20.50,192.168.20.60,1h --dhcp-leasefile=" + dir.File("leases") +
                         " --pid-file=" + dnsmasqPid_ + " --log-facility=" + dir.File("dnsmasq.log") +
                         " --log-dhcp") == 0;
    }
    ~PxeRomNetwork() {
        KillFromPidFile(dnsmasqPid_);
        if (created_) RunCommand("ip netns del " + serverNs_);
        RunCommand("ip link del " + veth_ + " 2>/dev/null; ip link del " + tap_ + " 2>/dev/null; ip link del " +
                   bridge_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    const std::string& tap() const { return tap_; }

private:
    std::string id_, serverNs_, bridge_, tap_, veth_, dnsmasqPid_;
    bool created_ = false, ok_ = false;
};

TEST(ProxyPxeRom, IpxeGetsItsBootFileThroughTheProxy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!Exists("/usr/bin/qemu-system-x86_64") || !Exists("/usr/sbin/dnsmasq") || !Exists("/dev/net/tun"))
        GTEST_SKIP() << "needs qemu-system-x86, dnsmasq and /dev/net/tun";
    ASSERT_TRUE(testing::EnterPrivateNetworkNamespace());
    TempDir dir;
    PxeRomNetwork network(dir);
    ASSERT_TRUE(network.ok());

    testing::ResetProcessSettings();
    dir.Write("Quilo.ini", "[DHCP]\nDHCP_BootFile=pxelinux.0|0i?quilo-ipxe.0\n");
    IniPath = dir.File("Quilo.ini");
    g_settings.QUILO_Services = static_cast<int32_t>(kMaskDhcp | kMaskPdhcp | kMaskTftp);
    g_settings.LogLevel = 9;
    std::snprintf(g_settings.QUILO_LogFile, sizeof g_settings.QUILO_LogFile, "%s", dir.File("log").c_str());
    RefreshLocalAddresses();
    SetServiceEntry(kDhcp, dhcpThread);
    SetServiceEntry(kPdhcp, proxyThread);
    SetProxyDhcpHandler([](int port, DhcpPacket& packet, size_t& length) {
        return handleProxyRequest(port, packet, length);
    });
    ASSERT_TRUE(StartService(kDhcp));
    ASSERT_TRUE(StartService(kPdhcp));
    SleepMs(2600);  // both threads pause before their first receive

    // No KVM here: TCG. The time-out only bounds a hang; the wait below ends
    // as soon as the ACK has gone out.
    // The time-out process stays the parent of QEMU, so a test that dies
    // leaves no machine running beyond it.
    const std::string qemuPid = dir.File("qemu.pid"), timeoutPid = dir.File("timeout.pid");
    ASSERT_EQ(RunCommand("timeout 240 qemu-system-x86_64 -machine pc -accel tcg -m 128 -display none "
                         "-serial file:" + dir.File("serial.log") + " -monitor none -boot n -no-reboot "
                         "-pidfile " + qemuPid + " -netdev tap,id=n0,ifname=" + network.tap() +
                         ",script=no,downscript=no -device e1000,netdev=n0,mac=52:54:00:12:34:56 "
                         ">" + dir.File("qemu.out") + " 2>&1 & echo $! > " + timeoutPid),
              0);
    const std::string ack = "PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  bootfile [quilo-ipxe.0]";
    const bool acked = testing::WaitUntil([&] { return dir.Read("log").find(ack) != std::string::npos; }, 180000);
    KillFromPidFile(qemuPid);
    KillFromPidFile(timeoutPid, SIGTERM);

    for (int index : {kPdhcp, kDhcp}) {
        SetServiceRunning(index, false);
        WakeService(index);
        WaitForServiceThread(index, 20000);
        ReleaseService(index);
    }
    const std::string log = dir.Read("log");
    EXPECT_TRUE(acked) << log << dir.Read("dnsmasq.log") << dir.Read("qemu.out");
    // The ROM's DISCOVER got the proxy OFFER on port 67 and its REQUEST on
    // 4011 was recognised as iPXE on a BIOS machine (slot "0i").
    EXPECT_NE(log.find("PDHCP Inf: Sending DHCPOFFER"), std::string::npos) << log;
    EXPECT_NE(log.find("Arch \"Intel x86PC\", iPXE/gPXE"), std::string::npos) << log;
    EXPECT_NE(log.find("PDHCP Inf: Rcvd DHCPREQUEST from IP 192.168.20.5"), std::string::npos) << log;
}

}  // namespace
}  // namespace quilo
