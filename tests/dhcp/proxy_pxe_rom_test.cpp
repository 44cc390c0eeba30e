// A real PXE ROM (QEMU's iPXE for BIOS) against the proxyDHCP service, with
// dnsmasq handing out the addresses. Everything runs in namespaces that the
// test creates: this process's private one holds a bridge with QEMU's tap and
// Quilo's address; a named one holds dnsmasq behind a veth on the bridge.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/server/dhcp_thread.h"
#include "dhcp/server/proxy_handler.h"
#include "dhcp/server/proxy_thread.h"
#include "platform/event.h"
#include "proxy_services_runner.h"
#include "pxe_boot_network.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::Firmware;
using test::PxeBootNetwork;
using test::PxeVirtualMachine;
using test::TempDir;

TEST(ProxyPxeRom, IpxeGetsItsBootFileThroughTheProxy) {
    if (std::string missing = test::MissingPxeBootTools(Firmware::kBios); !missing.empty())
        GTEST_SKIP() << missing;
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
    ASSERT_TRUE(test::EnterPrivateNetworkNamespace());
    TempDir dir;
    PxeBootNetwork network(dir, true);
    ASSERT_TRUE(network.ok()) << network.AddressServerLog();

    auto services = std::make_unique<test::ProxyServices>(dir, "DHCP_BootFile=pxelinux.0|0i?quilo-ipxe.0\n");
    ASSERT_TRUE(services->ready());

    // No KVM here: TCG. The bounds only end a hang; the wait below ends as
    // soon as the ACK has gone out.
    PxeVirtualMachine machine(dir, network.tap(), Firmware::kBios, 240);
    ASSERT_TRUE(machine.started());
    const std::string ack = "PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  bootfile [quilo-ipxe.0]";
    const bool acked = test::WaitUntil([&] { return dir.Read("log").find(ack) != std::string::npos; }, 180000);
    machine.Stop();

    services.reset();
    const std::string log = dir.Read("log");
    EXPECT_TRUE(acked) << log << network.AddressServerLog() << machine.Output();
    // The ROM's DISCOVER got the proxy OFFER on port 67 and its REQUEST on
    // 4011 was recognised as iPXE on a BIOS machine (slot "0i").
    EXPECT_NE(log.find("PDHCP Inf: Sending DHCPOFFER"), std::string::npos) << log;
    EXPECT_NE(log.find("Arch \"Intel x86PC\", iPXE/gPXE"), std::string::npos) << log;
    // The address server picks the address from the MAC, which follows the pid.
    EXPECT_NE(log.find("PDHCP Inf: Rcvd DHCPREQUEST from IP 192.168.20."), std::string::npos) << log;
}

}  // namespace
}  // namespace quilo
