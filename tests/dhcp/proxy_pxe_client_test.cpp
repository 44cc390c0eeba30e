// A scripted PXE client against the running DHCP and proxyDHCP threads, over
// a veth pair between a private namespace (this process) and a named client
// namespace that the test creates and always deletes.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "proxy_services_runner.h"

#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/server/dhcp_thread.h"
#include "dhcp/server/proxy_handler.h"
#include "dhcp/server/proxy_thread.h"
#include "platform/event.h"
#include "testkit/client_namespace.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::Ip;
using test::RunCommand;
using test::TempDir;

const char* const kClientMac = "02:00:00:00:00:01";

class ProxyPxeClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string missing = test::MissingPxeClientTools(); !missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(test::EnterPrivateNetworkNamespace());
        pair_ = std::make_unique<test::ClientNamespace>("px", "192.168.20");
        ASSERT_TRUE(pair_->ok());
        client_ = test::PxeClientCommand();

        services_ = std::make_unique<test::ProxyServices>(
            dir_, "DHCP_BootFile=pxelinux.0|9?syslinux.efi\nDHCP_Option1=66|tftp.lan\n");
        ASSERT_TRUE(services_->ready());
    }
    void TearDown() override {
        services_.reset();
        pair_.reset();
    }

    // Runs the client in its namespace; its output lines.
    std::string Client(const std::string& arguments) {
        std::string out = dir_.File("client.out");
        int status = pair_->In(client_ + " " + arguments + " > " + out + " 2>&1");
        std::string text = dir_.Read("client.out");
        EXPECT_EQ(status, 0) << text;
        return text;
    }
    std::string Discover(const std::string& extra = "") {
        return Client("discover " + pair_->clientInterface() + " " + kClientMac + " " + extra);
    }
    std::string Request(const std::string& ciaddr, const std::string& extra = "") {
        return Client("request " + pair_->clientInterface() + " " + kClientMac + " " + ciaddr + " 192.168.20.1 " +
                      extra);
    }
    std::string Log() const { return dir_.Read("log"); }

    std::unique_ptr<test::ClientNamespace> pair_;
    std::string client_;
    TempDir dir_;
    std::unique_ptr<test::ProxyServices> services_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ProxyPxeClient, DiscoverOn67ThenRequestOn4011) {
    std::string offer = Discover("--arch 0");
    EXPECT_TRUE(Has(offer, "\"yiaddr\": \"0.0.0.0\"")) << offer;
    EXPECT_TRUE(Has(offer, "\"file\": \"\"")) << offer;
    EXPECT_TRUE(Has(offer, "\"siaddr\": \"192.168.20.1\"")) << offer;
    EXPECT_TRUE(Has(offer, "\"54\": \"c0a81401\"")) << offer;           // 192.168.20.1
    EXPECT_TRUE(Has(offer, "\"60\": \"505845436c69656e74\"")) << offer;  // "PXEClient"
    EXPECT_FALSE(Has(offer, "\"67\":")) << offer;
    EXPECT_TRUE(Has(Log(), "PDHCP Inf: Sending DHCPOFFER"));

    std::string ack = Request("192.168.20.40", "--arch 9");
    EXPECT_TRUE(Has(ack, "\"dst\": \"192.168.20.40\", \"dport\": 4011")) << ack << Log();
    EXPECT_TRUE(Has(ack, "\"file\": \"syslinux.efi\"")) << ack;
    EXPECT_TRUE(Has(ack, "\"ciaddr\": \"0.0.0.0\"")) << ack;
    EXPECT_TRUE(Has(ack, "\"siaddr\": \"192.168.20.1\"")) << ack;
    EXPECT_TRUE(Has(ack, "\"53\": \"05\"")) << ack;
    // Vendor names are loaded at DHCP start when TEMP or TMP is set; the
    // locally administered test address is not in any registry.
    const bool names = std::getenv("TEMP") || std::getenv("TMP");
    EXPECT_TRUE(Has(Log(), std::string("PDHCP Inf: Rcvd DHCPREQUEST from IP 192.168.20.40, MAC ") +
                               (names ? "?/" : "") + "02:00:00:00:00:01, ClassID \"PXEClient:Arch:00000:UNDI:002001\""
                               ", Arch \"EFI x86-64\""))
        << Log();
    EXPECT_TRUE(Has(Log(), "PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  bootfile [syslinux.efi]"));
}

TEST_F(ProxyPxeClient, UnansweredRequestsAndATypedNextServer) {
    EXPECT_EQ(Request("0.0.0.0"), "none\n");
    EXPECT_EQ(Discover("--no-class"), "none\n");

    UpdateDhcpSettings([](DhcpSettings& s) {
        s.nextServerAutomatic = false;
        s.nextServer = Ip("192.168.20.9");
    });
    std::string ack = Request("192.168.20.40");
    EXPECT_TRUE(Has(ack, "\"siaddr\": \"192.168.20.9\"")) << ack;
    EXPECT_TRUE(Has(ack, "\"file\": \"pxelinux.0\"")) << ack;
}

TEST_F(ProxyPxeClient, RandomDatagramsOn4011AreSurvived) {
    // Junk of every size, then a well-formed request still gets its answer.
    EXPECT_EQ(pair_->In("for n in 0 1 8 100 235 236 240 300 600 1500; do "
                              "head -c $n /dev/urandom > /tmp/quilo-junk-$$; "
                              "/usr/bin/python3 -c \"import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                              "s.sendto(open(sys.argv[1],\\\"rb\\\").read(),(\\\"192.168.20.1\\\",4011))\" /tmp/quilo-junk-$$; "
                              "done; rm -f /tmp/quilo-junk-$$"),
              0);
    std::string ack = Request("192.168.20.40", "--arch 9");
    EXPECT_TRUE(Has(ack, "\"file\": \"syslinux.efi\"")) << ack;
    EXPECT_TRUE(Has(Log(), "PDHCP Err: Recv message truncated (length was 235)")) << Log();
}

}  // namespace
}  // namespace quilo
