/*
 * Exercises handleProxyRequest end to end. A fixture sets the DHCP, proxy-DHCP and TFTP service
 * bits, one server address and a default boot-file list. It feeds a built datagram through the
 * handler under DhcpLock and returns the answer bytes, or nothing when the handler declines. The
 * tests check which requests get an offer on port 67 or an ack on port 4011, and which header
 * fields and options these carry. They also cover how server identifier and siaddr are chosen, the
 * BINL boot-manager add-on, the cut of option records at the MTU, and the log lines produced.
 */
#include "dhcp/server/proxy_handler.h"

#include <arpa/inet.h>

#include <cstring>
#include <gtest/gtest.h>

#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_answer.h"
#include "dhcp/server/dhcp_server_state.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::AnswerAddressAt;
using test::AnswerOptions;
using test::DhcpPacketBuilder;
using test::FindAnswerOption;
using test::Ip;
using test::LogCapture;

struct ProxyFixture {
    ProxyFixture() {
        test::ResetProcessSettings();
        // Proxy handling needs the PDHCP bit; one no-answer case below clears it to see the
        // request ignored.
        UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskDhcp | kMaskPdhcp | kMaskTftp; });
        environment.hostName = "quilohost";
        environment.tftpEnabled = true;
        // One local interface, 192.168.20.1/24.
        environment.selectServer = [](uint32_t) { return Ip("192.168.20.1"); };
        // An architecture-9 client is given the entry after 9?, here syslinux.efi.
        BootFile("pxelinux.0|9?syslinux.efi");
    }
    void BootFile(const char* list) {
        settings.bootFiles.Clear();
        ASSERT_TRUE(validateBootFile(list, settings.bootFiles).ok) << list;
    }
    // Validates text into the given option slot, passing the shared option67 table as well, and
    // keeps the source text alongside the encoding.
    void Option(int slot, const char* text) {
        ASSERT_TRUE(validateDhcpOption(text, settings.options[slot].encoded, settings.option67).ok) << text;
        settings.options[slot].text = text;
    }
    // The full kBufferSize buffer is zeroed before the datagram is copied in, so the answer can
    // grow in place. Its length comes back through length, and a false return from the handler
    // maps to an empty vector.
    std::vector<uint8_t> Handle(int port, const std::vector<uint8_t>& datagram) {
        buffer.assign(bootp::kBufferSize, 0);
        std::copy(datagram.begin(), datagram.end(), buffer.begin());
        DhcpPacket packet{buffer, datagram.size()};
        size_t length = 0;
        std::lock_guard lock(DhcpLock());
        if (!handleProxyRequest(port, packet, length, settings, environment)) return {};
        return {buffer.begin(), buffer.begin() + static_cast<long>(length)};
    }
    DhcpSettings settings;
    ProxyEnvironment environment;
    std::vector<uint8_t> buffer;
};

// A broadcast DHCPDISCOVER (type 1) from a PXE client; arch sets the architecture option while the
// class id keeps Arch:00000.
DhcpPacketBuilder PxeDiscover(uint16_t arch = 0) {
    return DhcpPacketBuilder().Mac("02:00:00:00:00:01").Broadcast(true).Type(1).ClassId("PXEClient:Arch:00000").Arch(
        arch);
}
DhcpPacketBuilder PxeRequest(const char* ciaddr = "192.168.20.40") {
    return DhcpPacketBuilder().Mac("02:00:00:00:00:01").Ciaddr(ciaddr).Type(3).ClassId("PXEClient:Arch:00009").Arch(9);
}

// Option codes of an answer in the order they appear.
std::vector<uint8_t> Codes(const std::vector<uint8_t>& answer) {
    std::vector<uint8_t> codes;
    for (const auto& o : AnswerOptions(answer)) codes.push_back(o.code);
    return codes;
}

// Reads the NUL-terminated text at a BOOTP header offset such as sname or file.
std::string Text(const std::vector<uint8_t>& answer, size_t offset) {
    return reinterpret_cast<const char*>(&answer[offset]);
}

TEST(ProxyHandler, DiscoverOnPort67GetsAnOfferWithoutAddressOrBootFile) {
    ProxyFixture f;
    LogCapture log;
    // Option 67 is configured but must not reach the offer; of the two user options only 66 does.
    f.Option(0, "67|pxelinux.0");
    f.Option(1, "66|tftp.lan");
    auto offer = f.Handle(67, PxeDiscover().Yiaddr("0.0.0.0").Build());
    ASSERT_FALSE(offer.empty());
    EXPECT_EQ(offer[0], 2);
    EXPECT_EQ(AnswerAddressAt(offer, bootp::kCiaddr), 0u);
    EXPECT_EQ(AnswerAddressAt(offer, bootp::kYiaddr), 0u);
    EXPECT_EQ(Text(offer, bootp::kFile), "");
    EXPECT_EQ(Text(offer, bootp::kSname), "quilohost");
    // Message type, server identifier and class identifier come first in this order, then the
    // configured options.
    EXPECT_EQ(Codes(offer), (std::vector<uint8_t>{53, 54, 60, 66}));
    auto options = AnswerOptions(offer);
    EXPECT_EQ(FindAnswerOption(options, 53)->payload, std::vector<uint8_t>{2});
    EXPECT_EQ(FindAnswerOption(options, 54)->payload, std::vector<uint8_t>(4, 0));  // filled when sending
    auto pxe = FindAnswerOption(options, 60)->payload;
    EXPECT_EQ(std::string(pxe.begin(), pxe.end()), "PXEClient");
    // The option area ends with the end code followed by two zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(offer.end() - 3, offer.end()), (std::vector<uint8_t>{0xFF, 0, 0}));
    EXPECT_TRUE(log.Contains("PDHCP Inf: Rcvd DHCPDISCOVER from IP 0.0.0.0, MAC 02:00:00:00:00:01, ClassID "
                             "\"PXEClient:Arch:00000\", Arch \"Intel x86PC\""));
    EXPECT_TRUE(log.Contains("PDHCP Inf: Sending DHCPOFFER"));
}

TEST(ProxyHandler, RequestOnPort4011GetsTheBootFileOfItsArchitecture) {
    ProxyFixture f;
    LogCapture log;
    f.Option(0, "66|tftp.lan");
    auto ack = f.Handle(4011, PxeRequest().Build());
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(ack[0], 2);
    EXPECT_EQ(AnswerAddressAt(ack, bootp::kCiaddr), 0u);
    EXPECT_EQ(AnswerAddressAt(ack, bootp::kYiaddr), 0u);
    // siaddr and option 54 below both carry the fixture's selected address 192.168.20.1.
    EXPECT_EQ(AnswerAddressAt(ack, bootp::kSiaddr), Ip("192.168.20.1"));
    EXPECT_EQ(Text(ack, bootp::kFile), "syslinux.efi");
    // Unlike the offer, the ack carries the real server identifier and fills file from the
    // boot-file list by architecture.
    EXPECT_EQ(Codes(ack), (std::vector<uint8_t>{53, 54, 60, 66}));
    auto options = AnswerOptions(ack);
    EXPECT_EQ(FindAnswerOption(options, 53)->payload, std::vector<uint8_t>{5});
    EXPECT_EQ(FindAnswerOption(options, 54)->payload, (std::vector<uint8_t>{192, 168, 20, 1}));
    EXPECT_TRUE(log.Contains("PDHCP Inf: Rcvd DHCPREQUEST from IP 192.168.20.40, MAC 02:00:00:00:00:01, ClassID "
                             "\"PXEClient:Arch:00009\", Arch \"EFI x86-64\""));
    EXPECT_TRUE(log.Contains("PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  bootfile [syslinux.efi]"));
}

TEST(ProxyHandler, UefiIpxeRomGetsItsArchitectureProgramNotTheBiosDefault) {
    ProxyFixture f;
    LogCapture log;
    f.BootFile("pxelinux.0|7?efi64/syslinux.efi");
    auto request = DhcpPacketBuilder()
                       .Mac("02:00:00:00:00:01")
                       .Ciaddr("192.168.20.40")
                       .Type(3)
                       .ClassId("PXEClient:Arch:00007")
                       .Arch(7)
                       .UserClass("iPXE");
    // A UEFI client whose user class says iPXE still gets the entry for its architecture 7.
    auto ack = f.Handle(4011, request.Build());
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(Text(ack, bootp::kFile), "efi64/syslinux.efi");
    EXPECT_TRUE(log.Contains("PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  bootfile [efi64/syslinux.efi]"));
}

TEST(ProxyHandler, Option67EntryIsSentInTheAckOnly) {
    ProxyFixture f;
    LogCapture log;
    // With no boot-file list, the file field stays empty and the code 67 entry supplies the
    // program as option 67, picked by architecture 9.
    f.settings.bootFiles.Clear();
    f.Option(0, "67|lpxelinux.0|9?ipxe.efi");
    auto ack = f.Handle(4011, PxeRequest().Build());
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(Text(ack, bootp::kFile), "");
    auto options = AnswerOptions(ack);
    auto option67 = FindAnswerOption(options, 67);
    ASSERT_NE(option67, nullptr);
    EXPECT_EQ(std::string(option67->payload.begin(), option67->payload.end()), "ipxe.efi");
    EXPECT_TRUE(log.Contains("PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  option 67 [ipxe.efi]"));
    // The offer on port 67 leaves option 67 out.
    EXPECT_EQ(FindAnswerOption(AnswerOptions(f.Handle(67, PxeDiscover().Build())), 67), nullptr);
}

TEST(ProxyHandler, RequestsThatGetNoAnswer) {
    struct Case {
        const char* what;
        int port;
        std::vector<uint8_t> datagram;
        uint32_t mask;
    };
    // Same service bits as the fixture; only the last case clears the PDHCP bit.
    const uint32_t proxy = kMaskDhcp | kMaskPdhcp | kMaskTftp;
    const Case cases[] = {
        {"REQUEST with ciaddr 0", 4011, PxeRequest("0.0.0.0").Build(), proxy},
        {"REQUEST on port 67", 67, PxeRequest().Build(), proxy},
        {"DISCOVER on port 4011", 4011, PxeDiscover().Build(), proxy},
        {"DISCOVER without option 60", 67, DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(1).Build(), proxy},
        {"class not PXE", 67, DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(1).ClassId("MSFT 5.0").Build(), proxy},
        {"INFORM", 4011,
         DhcpPacketBuilder().Mac("02:00:00:00:00:01").Ciaddr("192.168.20.40").Type(8).ClassId("PXEClient").Build(),
         proxy},
        {"PDHCP bit clear", 67, PxeDiscover().Build(), kMaskDhcp | kMaskTftp},
    };
    for (const Case& c : cases) {
        ProxyFixture f;
        UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = static_cast<int32_t>(c.mask); });
        // The fixture's environment was built before the mask change, so proxyEnabled is
        // recomputed from the updated settings for the handler to see.
        f.environment.proxyEnabled = ProxyEnvironmentOf(*CurrentSettings()).proxyEnabled;
        EXPECT_TRUE(f.Handle(c.port, c.datagram).empty()) << c.what;
    }
    // Without option 53 not even the arrival is logged.
    ProxyFixture f;
    LogCapture log;
    EXPECT_TRUE(f.Handle(67, DhcpPacketBuilder().Mac("02:00:00:00:00:01").ClassId("PXEClient").Build()).empty());
    // A datagram without the magic cookie is dropped silently as well.
    EXPECT_TRUE(f.Handle(67, DhcpPacketBuilder().NoCookie().Build()).empty());
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ProxyHandler, ServerIdentifierAndSiaddrRules) {
    struct Case {
        const char* what;
        bool typed;
        const char* nextServer;
        bool tftpEnabled;
        const char* tftpLocal;
        const char* dhcpLocal;
        const char* selected;
        const char* expectServer;
        const char* expectSiaddr;
    };
    // selected is what selectServer returns for the request's client, expectServer is option 54
    // and expectSiaddr is the siaddr field. A typed next server changes only siaddr, and a bound
    // TFTP address replaces the selected one in siaddr. TFTP off zeroes siaddr, and a bound DHCP
    // address replaces both.
    const Case cases[] = {
        {"typed next server wins", true, "192.168.20.9", true, "192.168.20.7", "", "192.168.20.1", "192.168.20.1",
         "192.168.20.9"},
        {"automatic, TFTP unbound", false, "", true, "", "", "192.168.20.1", "192.168.20.1", "192.168.20.1"},
        {"automatic, TFTP bound", false, "", true, "192.168.20.7", "", "192.168.20.1", "192.168.20.1",
         "192.168.20.7"},
        {"automatic, TFTP off", false, "", false, "192.168.20.7", "", "192.168.20.1", "192.168.20.1", "0.0.0.0"},
        {"DHCP bound", false, "", true, "", "192.168.20.3", "192.168.20.1", "192.168.20.3", "192.168.20.3"},
    };
    for (const Case& c : cases) {
        ProxyFixture f;
        f.settings.nextServerAutomatic = !c.typed;
        if (c.typed) f.settings.nextServer = Ip(c.nextServer);
        f.environment.tftpEnabled = c.tftpEnabled;
        f.environment.tftpLocalIp = *c.tftpLocal ? Ip(c.tftpLocal) : 0;
        f.environment.dhcpLocalIp = *c.dhcpLocal ? Ip(c.dhcpLocal) : 0;
        const uint32_t selected = Ip(c.selected);
        f.environment.selectServer = [selected](uint32_t client) {
            return client == Ip("192.168.20.40") ? selected : 0;
        };
        auto ack = f.Handle(4011, PxeRequest().Build());
        ASSERT_FALSE(ack.empty()) << c.what;
        auto server = FindAnswerOption(AnswerOptions(ack), 54)->payload;
        uint32_t serverAddress;
        std::memcpy(&serverAddress, server.data(), 4);
        EXPECT_EQ(serverAddress, Ip(c.expectServer)) << c.what;
        EXPECT_EQ(AnswerAddressAt(ack, bootp::kSiaddr), Ip(c.expectSiaddr)) << c.what;
    }

    ProxyFixture f;
    LogCapture log;
    // With no server address found, the ack is still sent, and both missing values are reported in
    // the log.
    f.environment.selectServer = [](uint32_t) { return 0u; };
    ASSERT_FALSE(f.Handle(4011, PxeRequest().Build()).empty());
    EXPECT_TRUE(log.Contains("PDHCP Err: Unable to define \"DHCP Server Identifier\"; try binding the service"));
    EXPECT_TRUE(log.Contains("PDHCP Err: Unable to define \"siaddr\"; try binding the service"));
}

TEST(ProxyHandler, BinlAddOnNeedsTheBootFileAndAddsTheBcdOverwrite) {
    ProxyFixture f;
    LogCapture log;
    f.environment.binlEnabled = true;
    // With the BINL add-on on, an architecture-9 discover whose boot file is not marked present
    // gets no offer, only a warning.
    EXPECT_TRUE(f.Handle(67, PxeDiscover(9).Build()).empty());
    EXPECT_TRUE(log.Contains(
        "PDHCP Warn: DHCPDISCOVER from MAC 02:00:00:00:00:01, Arch \"EFI x86-64\", needs a missing NBP [syslinux.efi]"));

    f.settings.bootManagerMode = 2;
    f.BootFile(ComposeBootFileList(2).c_str());
    ASSERT_TRUE(validateOverwrite252(ComposeOverwrite252(2), f.settings.overwrite252).ok);
    // Marks every declared boot-file slot as present so the add-on can answer.
    for (auto& slot : f.settings.bootFiles.slots) slot.exists = slot.declared;
    auto offer = f.Handle(67, PxeDiscover(9).Build());
    ASSERT_FALSE(offer.empty());
    // The BCD path in option 252 goes only into the ack; the offer ends with a zero byte, the end
    // code and two zeros.
    EXPECT_EQ(FindAnswerOption(AnswerOptions(offer), 252), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(offer.end() - 4, offer.end()), (std::vector<uint8_t>{0, 0xFF, 0, 0}));

    auto ack = f.Handle(4011, PxeRequest().Build());
    ASSERT_FALSE(ack.empty());
    // Boot-manager mode 2 makes the architecture-9 ack point file at the boot manager path instead
    // of syslinux.efi.
    EXPECT_EQ(Text(ack, bootp::kFile), "\\BM\\MICROSOFT\\EFI64\\bootmgfw.efi");
    auto ackOptions = AnswerOptions(ack);
    auto bcd = FindAnswerOption(ackOptions, 252);
    ASSERT_NE(bcd, nullptr);
    EXPECT_EQ(std::string(bcd->payload.begin(), bcd->payload.end()), "\\BM\\MICROSOFT\\EFI64\\bcd");
    EXPECT_EQ(std::vector<uint8_t>(ack.end() - 4, ack.end()), (std::vector<uint8_t>{0, 0xFF, 0, 0}));
}

TEST(ProxyHandler, OptionRecordsStopAtTheMtu) {
    ProxyFixture f;
    LogCapture log;
    // Ten 250-byte payloads, 252 bytes each with code and length, cannot all fit. Records are
    // added until one pushes the answer over the limit, and the rest are dropped.
    const std::string text(250, 'x');
    for (int i = 0; i < 10; ++i) f.Option(i, ("128|" + text).c_str());
    for (int port : {67, 4011}) {
        auto answer = f.Handle(port, port == 67 ? PxeDiscover().Build() : PxeRequest().Build());
        ASSERT_FALSE(answer.empty());
        int records = 0;
        for (const auto& o : AnswerOptions(answer)) records += o.code == 128;
        EXPECT_EQ(records, 5) << port;  // the fifth takes it past 1497 bytes
        EXPECT_GT(answer.size(), kAnswerMtuLimit);
        EXPECT_LE(answer.size(), bootp::kBufferSize);
    }
    // One error line per answer, for the offer and for the ack.
    EXPECT_EQ(log.Count("PDHCP Err: PDHCP answer is bigger than MTU; Reduce option size"), 2);
}

}  // namespace
}  // namespace quilo
