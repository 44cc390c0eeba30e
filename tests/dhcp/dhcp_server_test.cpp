#include "dhcp/server/dhcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/server/dhcp_thread.h"
#include "platform/net_interfaces.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::AnswerOptions;
using test::DhcpPacketBuilder;
using test::FakeDhcpClock;
using test::FindAnswerOption;
using test::Ip;
using test::LogCapture;

// Returns the four bytes in memory order. Given htonl output, this is the wire order used by
// option payloads.
std::vector<uint8_t> Bytes(uint32_t networkOrder) {
    auto* p = reinterpret_cast<uint8_t*>(&networkOrder);
    return {p[0], p[1], p[2], p[3]};
}

struct ServerFixture {
    ServerFixture() {
        test::ResetProcessSettings();
        settings.poolStart = Ip("192.168.20.100");
        settings.poolSize = 10;
        settings.leaseTime = 60;
        settings.mask = Ip("255.255.255.0");
        // Leases() and NetworkProbes() are shared by all fixtures, so each fixture clears them
        // under the same lock the server path takes.
        std::lock_guard lock(DhcpLock());
        Leases().SetStore(nullptr);
        Leases().Clear();
        // The pool is given in host order with the same start, size and lease time as the settings
        // above.
        Leases().Configure({ntohl(settings.poolStart), 10}, 60);
        NetworkProbes().addressInUse = [](uint32_t) { return false; };
        NetworkProbes().resolveHardware = [](uint32_t) { return std::optional<HardwareAddress>(); };
    }
    // An ASSERT inside a void helper only returns from the helper, so a failed validation marks
    // the test failed but lets it continue.
    void BootFile(const char* list) { ASSERT_TRUE(validateBootFile(list, settings.bootFiles).ok) << list; }
    void Option(int slot, const char* text) {
        // Option text is validated against settings.option67, so an option-67 entry is both
        // checked against and recorded in that table.
        ASSERT_TRUE(validateDhcpOption(text, settings.options[slot].encoded, settings.option67).ok) << text;
        settings.options[slot].text = text;
    }
    // Handles one datagram; the answer, or empty when none.
    std::vector<uint8_t> Handle(const std::vector<uint8_t>& datagram) {
        // The buffer is zeroed to its full size so the answer can grow past the datagram's length
        // inside the same storage.
        buffer.assign(bootp::kBufferSize, 0);
        std::copy(datagram.begin(), datagram.end(), buffer.begin());
        DhcpPacket packet{buffer, datagram.size()};
        size_t length = 0;
        std::lock_guard lock(DhcpLock());
        // A false result means no answer is sent; otherwise length holds the answer's byte count
        // within buffer.
        if (!handleDhcpRequest(67, packet, length, settings, environment)) return {};
        return {buffer.begin(), buffer.begin() + static_cast<long>(length)};
    }
    FakeDhcpClock clock;
    DhcpSettings settings;
    // "quilohost" is the name the BINL answer is expected to copy into sname.
    AnswerEnvironment environment{false, "quilohost", 0};
    std::vector<uint8_t> buffer;
};

DhcpPacketBuilder Discover(const char* mac) { return DhcpPacketBuilder().Mac(mac).Type(1); }

TEST(DhcpServer, DiscoverGetsAnOfferInTemplateOrder) {
    ServerFixture f;
    f.settings.domainName = "lan";
    ASSERT_TRUE(EncodeAddressList("192.168.20.1", 3, f.settings.routers));
    f.environment.logServer = Ip("192.168.20.5");
    auto answer = f.Handle(Discover("02:00:00:00:00:01").Xid(0xCAFE).Build());
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 2);
    EXPECT_EQ(test::AnswerAddressAt(answer, 16), Ip("192.168.20.100"));
    // The xid occupies offsets 4 to 7, so 0xCAFE in network order puts 0xFE at offset 7.
    EXPECT_EQ(answer[7], 0xFE);  // xid kept
    std::vector<uint8_t> codes;
    for (const auto& o : AnswerOptions(answer)) codes.push_back(o.code);
    // Options follow a fixed order: 53 message type, 54 server identifier, 1 mask, 3 routers, 7
    // log server, 51, 58 and 59 lease times, and 15 domain name.
    EXPECT_EQ(codes, (std::vector<uint8_t>{53, 54, 1, 3, 7, 51, 58, 59, 15}));
    auto options = AnswerOptions(answer);
    EXPECT_EQ(FindAnswerOption(options, 53)->payload, std::vector<uint8_t>{2});
    // leaseTime 60 is taken in minutes: 51 carries 3600 seconds, 58 half of that (1800), and 59 52
    // minutes (3120 seconds).
    EXPECT_EQ(FindAnswerOption(options, 51)->payload, Bytes(htonl(3600)));
    EXPECT_EQ(FindAnswerOption(options, 58)->payload, Bytes(htonl(1800)));
    EXPECT_EQ(FindAnswerOption(options, 59)->payload, Bytes(htonl(52 * 60)));
    // The answer ends with the end option 0xFF followed by two zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(answer.end() - 3, answer.end()), (std::vector<uint8_t>{0xFF, 0, 0}));
}

TEST(DhcpServer, RequestAfterOfferIsAcknowledged) {
    ServerFixture f;
    LogCapture log;
    f.Handle(Discover("02:00:00:00:00:01").Build());
    auto ack = f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(3).Requested("192.168.20.100").Build());
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(FindAnswerOption(AnswerOptions(ack), 53)->payload, std::vector<uint8_t>{5});
    EXPECT_EQ(test::AnswerAddressAt(ack, 16), Ip("192.168.20.100"));
    // An acknowledged lease has a nonzero leaseStart, unlike an offer-only or BOOTP-held one.
    EXPECT_NE(Leases().findLeaseByAddress(Ip("192.168.20.100")).record->leaseStart, 0);
    EXPECT_TRUE(log.Contains("DHCP Inf: Address 192.168.20.100 is being ACKED"));
    EXPECT_TRUE(log.Contains("DHCP Inf: Lease 0: IP 192.168.20.100, MAC 02:00:00:00:00:01, Age 0 sec, Ack"));
}

// Every request here either has no valid lease to confirm or has an unsupported type. The server
// answers none of them and sends no NAK.
TEST(DhcpServer, RequestsThatGetNoAnswerAndNeverANak) {
    ServerFixture f;
    LogCapture log;
    // No lease record for this client.
    EXPECT_TRUE(f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:09").Type(3).Requested("192.168.20.100").Build())
                    .empty());
    // An address another client holds with an acknowledged lease.
    f.Handle(Discover("02:00:00:00:00:01").Build());
    f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(3).Requested("192.168.20.100").Build());
    f.Handle(Discover("02:00:00:00:00:02").Build());
    EXPECT_TRUE(f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:02").Type(3).Requested("192.168.20.100").Build())
                    .empty());
    EXPECT_TRUE(log.Contains(
        "DHCP Err: Requested address 192.168.20.100 not allocated; not in pool or already in use"));
    // Outside the pool.
    EXPECT_TRUE(f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:02").Type(3).Requested("10.9.9.9").Build()).empty());
    // INFORM and unknown types.
    EXPECT_TRUE(f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:02").Type(8).Build()).empty());
    EXPECT_TRUE(f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:02").Type(42).Build()).empty());
    EXPECT_TRUE(log.Contains("DHCP Inf: Rcvd Invalid Pkt from IP 0.0.0.0, MAC 02:00:00:00:00:02"));
    // A request carrying a yiaddr is dropped without a word.
    int lines = static_cast<int>(log.Lines().size());
    EXPECT_TRUE(f.Handle(Discover("02:00:00:00:00:03").Yiaddr("10.0.0.1").Build()).empty());
    EXPECT_EQ(static_cast<int>(log.Lines().size()), lines);
}

TEST(DhcpServer, DiscoverRequestingAHeldAddressIsOfferedAnother) {
    ServerFixture f;
    f.Handle(Discover("02:00:00:00:00:01").Build());
    f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(3).Requested("192.168.20.100").Build());
    // The requested address is held by an acknowledged lease, so the second client is offered the
    // next free one.
    auto offer = f.Handle(Discover("02:00:00:00:00:02").Requested("192.168.20.100").Build());
    EXPECT_EQ(test::AnswerAddressAt(offer, 16), Ip("192.168.20.101"));
    EXPECT_EQ(test::AnswerAddressAt(offer, 12), Ip("192.168.20.100"));  // option 50 stays in ciaddr
}

// A BOOTP request is the bare 236-byte fixed header with no magic cookie. It is answered as an
// offer, and its lease is marked with kHeldLeaseStart instead of a time.
TEST(DhcpServer, BootpRequestIsOfferedAndHeld) {
    ServerFixture f;
    auto packet = DhcpPacketBuilder().Mac("02:00:00:00:00:07").NoCookie().Build();
    ASSERT_EQ(packet.size(), 236u);
    auto offer = f.Handle(packet);
    ASSERT_FALSE(offer.empty());
    EXPECT_EQ(FindAnswerOption(AnswerOptions(offer), 53)->payload, std::vector<uint8_t>{2});
    EXPECT_EQ(Leases().findLeaseByAddress(Ip("192.168.20.100")).record->leaseStart, kHeldLeaseStart);
}

TEST(DhcpServer, StaticLeaseWinsOverThePool) {
    ServerFixture f;
    LogCapture log;
    // procStatLeases turns on the static table. Entry 3 is matched by MAC even though its address
    // lies outside the pool.
    f.settings.procStatLeases = 1;
    ASSERT_TRUE(validateStaticLease("02:00:00:00:00:05|10.1.2.3", f.settings.staticLeases[3]).ok);
    auto offer = f.Handle(Discover("02:00:00:00:00:05").Build());
    EXPECT_EQ(test::AnswerAddressAt(offer, 16), Ip("10.1.2.3"));
    EXPECT_TRUE(log.Contains("DHCP Inf: 02:00:00:00:00:05 statically assigned to address 10.1.2.3"));
    auto ack = f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:05").Type(3).Build());
    EXPECT_EQ(test::AnswerAddressAt(ack, 16), Ip("10.1.2.3"));
    // Static answers create no pool lease record, neither for the offer nor for the acknowledge.
    EXPECT_EQ(Leases().count(), 0u);
    f.settings.procStatLeases = 0;
    // With the static table off, the same MAC gets the first pool address.
    EXPECT_EQ(test::AnswerAddressAt(f.Handle(Discover("02:00:00:00:00:05").Build()), 16), Ip("192.168.20.100"));
}

// The slot comes from option 93, not from the number in the class identifier, which says 7 in
// every case. Without option 93, or with an unknown arch such as 12, the default item is served
// and the log shows Arch -. The user classes "iPXE" and "gPXE" both select the "i" slot.
TEST(DhcpServer, BootFileFollowsArchitectureAndIpxe) {
    struct Case {
        int arch;  // -1: no option 93
        const char* userClass;
        const char* file;
        const char* logTail;
    };
    const Case cases[] = {
        {7, "iPXE", "ipxe7.efi", "Arch \"EFI BC\", iPXE/gPXE"},
        {7, nullptr, "efi7.efi", "Arch \"EFI BC\""},
        {12, nullptr, "pxequilo.0", "Arch -"},
        {0, "gPXE", "undionly.kpxe", "Arch \"Intel x86PC\", iPXE/gPXE"},
        {-1, nullptr, "pxequilo.0", "Arch -"},
    };
    for (const auto& c : cases) {
        ServerFixture f;
        LogCapture log;
        f.BootFile("pxequilo.0|7?efi7.efi|7i?ipxe7.efi|0i?undionly.kpxe");
        auto request = Discover("02:00:00:00:00:01").ClassId("PXEClient:Arch:00007");
        if (c.arch >= 0) request.Arch(static_cast<uint16_t>(c.arch));
        if (c.userClass) request.UserClass(c.userClass);
        auto offer = f.Handle(request.Build());
        ASSERT_FALSE(offer.empty());
        // kFile is NUL-terminated because Handle zeroes the whole buffer first.
        EXPECT_STREQ(reinterpret_cast<const char*>(&offer[bootp::kFile]), c.file) << c.arch;
        EXPECT_TRUE(log.Contains(std::string("ClassID \"PXEClient:Arch:00007\", ") + c.logTail)) << c.logTail;
    }
}

// An iPXE ROM falls into slot "Ni". Left undeclared, that slot serves the
// program of architecture N when N is declared (a UEFI ROM must not get the
// BIOS default), and the default item only when neither is declared.
TEST(DhcpServer, UndeclaredIpxeSlotFallsBackToItsArchitecture) {
    struct Case {
        const char* bootFile;
        int arch;
        const char* file;
    };
    const Case cases[] = {
        {"pxelinux.0|7?efi64/syslinux.efi", 7, "efi64/syslinux.efi"},  // declared N
        {"pxelinux.0|7?efi64/syslinux.efi|7i?ipxe.efi", 7, "ipxe.efi"},  // declared Ni
        {"pxelinux.0|9?efi64/syslinux.efi", 7, "pxelinux.0"},  // neither: the default
        {"pxelinux.0|9?efi64/syslinux.efi", 9, "efi64/syslinux.efi"},
        {"pxelinux.0|0?lpxelinux.0", 0, "lpxelinux.0"},
        {"6?efi32/syslinux.efi", 7, ""},  // no default, nothing for 7 or 7i
    };
    for (const auto& c : cases) {
        ServerFixture f;
        f.BootFile(c.bootFile);
        auto offer = f.Handle(Discover("02:00:00:00:00:01")
                                  .ClassId("PXEClient:Arch:00007")
                                  .Arch(static_cast<uint16_t>(c.arch))
                                  .UserClass("iPXE")
                                  .Build());
        ASSERT_FALSE(offer.empty()) << c.bootFile;
        EXPECT_STREQ(reinterpret_cast<const char*>(&offer[bootp::kFile]), c.file) << c.bootFile << " arch " << c.arch;
        // The client without iPXE gets slot N as before.
        ServerFixture plain;
        plain.BootFile(c.bootFile);
        auto plainOffer = plain.Handle(
            Discover("02:00:00:00:00:02").ClassId("PXEClient:Arch:00007").Arch(static_cast<uint16_t>(c.arch)).Build());
        ASSERT_FALSE(plainOffer.empty());
        // When no "7i?" item is declared, the iPXE client must get exactly what the plain client
        // gets.
        if (std::string(c.bootFile).find("7i?") == std::string::npos) {
            EXPECT_STREQ(reinterpret_cast<const char*>(&plainOffer[bootp::kFile]),
                         reinterpret_cast<const char*>(&offer[bootp::kFile]))
                << c.bootFile;
        }
    }
}

// The ping test guards an address going to a new owner. A client asking again
// for the address it already holds (the boot program after its PXE ROM, with
// another class identifier) answers the echo itself, so probing it would only
// delay its OFFER; a new client's address is still probed meanwhile.
TEST(DhcpServer, OwnLeaseIsOfferedWithoutProbeWhileNewAddressesAreProbed) {
    ServerFixture f;
    LogCapture log;
    // Turns probing on. The replacement lambda below records every address probed, in order.
    f.environment.pingAddress = true;
    std::vector<std::string> probed;
    NetworkProbes().addressInUse = [&](uint32_t a) {
        probed.push_back(DottedAddress(a));
        return false;
    };
    auto first = f.Handle(Discover("02:00:00:00:00:01").ClassId("PXEClient:Arch:00007").Arch(7).Build());
    ASSERT_FALSE(first.empty());
    // A first-time client's address is probed once before the offer.
    EXPECT_EQ(probed, std::vector<std::string>{"192.168.20.100"});
    auto again = f.Handle(
        Discover("02:00:00:00:00:01").ClassId("PXEClient:Arch:00007").Arch(7).UserClass("iPXE").Build());
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(test::AnswerAddressAt(again, 16), Ip("192.168.20.100"));
    EXPECT_TRUE(log.Contains("DHCP Inf: Reply with previously allocated : 192.168.20.100"));
    // The second DISCOVER from the same MAC, now with an iPXE user class, is answered from its
    // existing lease without a probe.
    EXPECT_EQ(probed.size(), 1u) << "own lease probed";
    // The same client naming its own address in option 50 is not probed either.
    auto named = f.Handle(Discover("02:00:00:00:00:01").Requested("192.168.20.100").Build());
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(probed.size(), 1u);
    // A new client's address is probed, and a pingable one is skipped.
    NetworkProbes().addressInUse = [&](uint32_t a) {
        probed.push_back(DottedAddress(a));
        // Now only .101 answers the probe, so it is skipped.
        return a == Ip("192.168.20.101");
    };
    auto other = f.Handle(Discover("02:00:00:00:00:02").Build());
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(test::AnswerAddressAt(other, 16), Ip("192.168.20.102"));
    // .101 is probed and refused, then .102 is probed and offered.
    EXPECT_EQ(probed, (std::vector<std::string>{"192.168.20.100", "192.168.20.101", "192.168.20.102"}));
    // A client moving away from its own address to another one gets that one probed.
    auto moved = f.Handle(Discover("02:00:00:00:00:01").Requested("192.168.20.105").Build());
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(test::AnswerAddressAt(moved, 16), Ip("192.168.20.105"));
    EXPECT_EQ(probed.back(), "192.168.20.105");
}

TEST(DhcpServer, BinlAnswerCarriesBcdAndNoOption67) {
    ServerFixture f;
    f.environment.binlEnabled = true;
    // Mode 2 composes both the boot file list and the option-252 overwrite used by the BINL
    // answer.
    f.settings.bootManagerMode = 2;
    f.BootFile(ComposeBootFileList(2).c_str());
    ASSERT_TRUE(validateOverwrite252(ComposeOverwrite252(2), f.settings.overwrite252).ok);
    // No files exist on disk here, so every declared slot is marked present to let the BINL path
    // choose it.
    for (auto& slot : f.settings.bootFiles.slots) slot.exists = slot.declared;
    // An option-67 record in the option list must still be left out of the BINL answer.
    f.settings.options[0].encoded.bytes = {67, 0};
    f.settings.options[0].encoded.size = 2;
    auto offer = f.Handle(Discover("02:00:00:00:00:01").ClassId("PXEClient").Arch(9).Build());
    ASSERT_FALSE(offer.empty());
    EXPECT_STREQ(reinterpret_cast<const char*>(&offer[bootp::kFile]), "\\BM\\MICROSOFT\\EFI64\\bootmgfw.efi");
    EXPECT_STREQ(reinterpret_cast<const char*>(&offer[bootp::kSname]), "quilohost");
    auto options = AnswerOptions(offer);
    EXPECT_EQ(FindAnswerOption(options, 67), nullptr);
    ASSERT_NE(FindAnswerOption(options, 252), nullptr);
    auto bcd = FindAnswerOption(options, 252)->payload;
    EXPECT_EQ(std::string(bcd.begin(), bcd.end()), "\\BM\\MICROSOFT\\EFI64\\bcd");
    // Here a pad byte comes before the end option, followed by two zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(offer.end() - 4, offer.end()), (std::vector<uint8_t>{0, 0xFF, 0, 0}));
}

// Nothing marks boot64.efi as present, so the BINL client is refused with a warning and no lease
// is created.
TEST(DhcpServer, BinlClientWithMissingBootFileGetsNoAnswer) {
    ServerFixture f;
    LogCapture log;
    f.environment.binlEnabled = true;
    f.BootFile("pxequilo.0|9?boot64.efi");
    EXPECT_TRUE(f.Handle(Discover("02:00:00:00:00:01").ClassId("PXEClient").Arch(9).Build()).empty());
    EXPECT_TRUE(log.Contains(
        "DHCP Warn: DHCPDISCOVER from MAC 02:00:00:00:00:01, Arch \"EFI x86-64\", needs a missing NBP [boot64.efi]"));
    EXPECT_EQ(Leases().count(), 0u);
}

// Ten 250-character records of option 128 exceed the answer limit. The record that crosses
// kAnswerMtuLimit is still written, later ones are dropped, and the error is logged once per
// answer.
TEST(DhcpServer, OptionRecordsStopAtTheMtu) {
    ServerFixture f;
    LogCapture log;
    const std::string text(250, 'x');
    for (int i = 0; i < 10; ++i) f.Option(i, ("128|" + text).c_str());
    auto offer = f.Handle(Discover("02:00:00:00:00:01").Build());
    ASSERT_FALSE(offer.empty());
    int records = 0;
    for (const auto& o : AnswerOptions(offer)) records += o.code == 128;
    EXPECT_EQ(records, 5);  // the fifth takes it past 1497 bytes
    EXPECT_GT(offer.size(), kAnswerMtuLimit);
    EXPECT_LE(offer.size(), bootp::kBufferSize);
    EXPECT_EQ(log.Count("DHCP Err: DHCP answer is bigger than MTU; Reduce option size"), 1);
}

TEST(DhcpServer, DeclineAndRelease) {
    ServerFixture f;
    LogCapture log;
    // The declined address resolves to a hardware address, so the lease is rebuilt for that MAC
    // and stays out of the pool.
    NetworkProbes().resolveHardware = [](uint32_t) {
        return std::optional<HardwareAddress>(HardwareAddress{0x0A, 0, 0, 0, 0, 0x0B});
    };
    f.Handle(Discover("02:00:00:00:00:01").Build());
    f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(4).Requested("192.168.20.100").Build());
    EXPECT_TRUE(log.Contains("DHCP Inf: Lease destroyed"));
    EXPECT_TRUE(log.Contains("DHCP Inf: Added lease for existing address 192.168.20.100"));
    auto held = Leases().findLeaseByAddress(Ip("192.168.20.100")).record;
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->mac, (HardwareAddress{0x0A, 0, 0, 0, 0, 0x0B}));
    // The client tries again and gets the next address; then releases it.
    EXPECT_EQ(test::AnswerAddressAt(f.Handle(Discover("02:00:00:00:00:01").Build()), 16), Ip("192.168.20.101"));
    // A RELEASE names its address in ciaddr and gets no answer. The record stays, with offerTime
    // cleared.
    EXPECT_TRUE(f.Handle(DhcpPacketBuilder().Mac("02:00:00:00:00:01").Type(7).Ciaddr("192.168.20.101").Build())
                    .empty());
    EXPECT_TRUE(log.Contains("DHCP Inf: Lease 02:00:00:00:00:01 released"));
    EXPECT_EQ(Leases().findLeaseByAddress(Ip("192.168.20.101")).record->offerTime, 0);
}

// Each tail is appended raw with no end option, so the option parser must stop at the datagram's
// end. Whatever answer comes back must not contain an option with code 0.
TEST(DhcpServer, MalformedOptionsAreBoundsChecked) {
    ServerFixture f;
    const std::vector<std::vector<uint8_t>> tails = {
        {53, 1, 1, 60, 200, 'P', 'X'},         // class id length runs past the end
        {53, 1, 1, 93, 3, 0, 7, 0, 60, 1, 'x'},  // option 93 of length 3
        {53},                                    // code without length
        {53, 1},                                 // length without payload
        {53, 1, 1, 0, 0, 0, 50, 4, 192, 168},    // pads, then a cut option 50
    };
    for (const auto& tail : tails) {
        auto packet = DhcpPacketBuilder().Mac("02:00:00:00:00:44").Raw(tail).NoEnd().Build();
        auto answer = f.Handle(packet);
        for (const auto& o : AnswerOptions(answer)) EXPECT_NE(o.code, 0);
    }
    auto info_packet = DhcpPacketBuilder().Mac("02:00:00:00:00:45").ClassId("PXEClient").Raw({93, 3, 0, 7, 0}).Build();
    std::vector<uint8_t> buffer(info_packet);
    DhcpPacket packet{buffer, buffer.size()};
    // findOption returns the option 93 payload with its declared length of 3, not cut to the usual
    // two bytes.
    EXPECT_EQ(findOption(packet.Received(), 93)->size(), 3u);
}

// Destination order: ciaddr wins with port 68; otherwise giaddr gets the relay port 67; otherwise
// yiaddr is used unless the broadcast flag is set; with none of these the answer is broadcast.
TEST(DhcpDestination, FollowsCiaddrGiaddrAndFlags) {
    struct Case {
        DhcpPacketBuilder request;
        const char* address;
        uint16_t port;
    };
    Case cases[] = {
        {DhcpPacketBuilder().Ciaddr("10.0.0.5").Giaddr("10.0.1.1"), "10.0.0.5", 68},
        {DhcpPacketBuilder().Giaddr("10.0.1.1"), "10.0.1.1", 67},
        {DhcpPacketBuilder(), "255.255.255.255", 68},
        {DhcpPacketBuilder().Yiaddr("10.0.0.9"), "10.0.0.9", 68},
        {DhcpPacketBuilder().Yiaddr("10.0.0.9").Broadcast(true), "255.255.255.255", 68},
    };
    for (auto& c : cases) {
        auto bytes = c.request.Build();
        DhcpPacket packet{bytes, bytes.size()};
        auto destination = AnswerDestinationOf(packet);
        EXPECT_EQ(DottedAddress(destination.address), c.address);
        EXPECT_EQ(destination.port, c.port);
    }
}

}  // namespace
}  // namespace quilo
