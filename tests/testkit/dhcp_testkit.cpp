/*
 * Test helpers for DHCP. LogCapture points the log file setting at a temporary directory, and a
 * fake clock is installed into the DHCP code through SetDhcpClock. A builder lays out BOOTREQUEST
 * datagrams byte by byte, and a parser walks the options of an answer. The fake time is one
 * process-wide atomic, so every FakeDhcpClock shares it. Addresses pass through unchanged in
 * network order.
 */
#include "testkit/dhcp_testkit.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <sstream>

#include "core/settings.h"
#include "dhcp/lease/dhcp_clock.h"

namespace quilo::test {
namespace {
// Atomic because server threads read the time while the test thread sets it.
std::atomic<int64_t> g_fakeNow{0};
int64_t FakeNow() { return g_fakeNow.load(); }
}  // namespace

LogCapture::LogCapture() {
    // Changes the live settings so log lines from this point go to the captured file; level 20
    // captures every level.
    UpdateSettings([&](SettingsImage& s) {
        CopySettingText(s.QUILO_LogFile, dir_.File("quilo.log").c_str());
        s.LogLevel = 20;
    });
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(dir_.Read("quilo.log"));
    for (std::string line; std::getline(in, line);) {
        // Removes a trailing carriage return, so CRLF-terminated lines compare like plain ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int LogCapture::Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : Lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

FakeDhcpClock::FakeDhcpClock(int64_t start) {
    // The time is stored before the hook is installed, so the first read already sees start.
    g_fakeNow = start;
    SetDhcpClock(FakeNow);
}
FakeDhcpClock::~FakeDhcpClock() { SetDhcpClock(nullptr); }
void FakeDhcpClock::Set(int64_t now) { g_fakeNow = now; }
void FakeDhcpClock::Advance(int64_t seconds) { g_fakeNow += seconds; }
int64_t FakeDhcpClock::Now() const { return g_fakeNow.load(); }

uint32_t Ip(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    // inet_pton's result is ignored, so text that does not parse gives 0.
    return a.s_addr;
}

// BOOTP header, 236 bytes:
// | 0 op | 1 htype | 2 hlen | 3 hops | 4 xid(4) | 8 secs(2) | 10 flags(2) |
// | 12 ciaddr | 16 yiaddr | 20 siaddr | 24 giaddr | 28 chaddr(16) |
// | 44 sname(64) | 108 file(128) | then magic cookie 63 82 53 63 at 236 |
DhcpPacketBuilder::DhcpPacketBuilder() : header_(236, 0) {
    // op 1 is BOOTREQUEST, htype 1 is Ethernet, hlen 6 is the MAC length.
    header_[0] = 1;
    header_[1] = 1;
    header_[2] = 6;
    // A default transaction id lets a packet be built without calling Xid.
    Xid(0x12345678);
}

DhcpPacketBuilder& DhcpPacketBuilder::Op(uint8_t op) { header_[0] = op; return *this; }

DhcpPacketBuilder& DhcpPacketBuilder::Mac(const std::string& colonText) {
    unsigned b[6] = {};
    // Fields sscanf cannot read stay 0, so a short or malformed text leaves trailing MAC bytes
    // zero.
    std::sscanf(colonText.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; ++i) header_[28 + i] = static_cast<uint8_t>(b[i]);
    return *this;
}

DhcpPacketBuilder& DhcpPacketBuilder::Xid(uint32_t xid) {
    // Stored in network order: 0x12345678 becomes 12 34 56 78 at offset 4.
    uint32_t n = htonl(xid);
    std::memcpy(&header_[4], &n, 4);
    return *this;
}

DhcpPacketBuilder& DhcpPacketBuilder::Broadcast(bool on) {
    // The broadcast bit is the top bit of the flags field; the rest of the flags stays zero.
    header_[10] = on ? 0x80 : 0;
    return *this;
}

static void PutAddress(std::vector<uint8_t>& h, size_t at, const char* dotted) {
    uint32_t a = Ip(dotted);
    std::memcpy(&h[at], &a, 4);
}

DhcpPacketBuilder& DhcpPacketBuilder::Ciaddr(const char* d) { PutAddress(header_, 12, d); return *this; }
DhcpPacketBuilder& DhcpPacketBuilder::Yiaddr(const char* d) { PutAddress(header_, 16, d); return *this; }
DhcpPacketBuilder& DhcpPacketBuilder::Giaddr(const char* d) { PutAddress(header_, 24, d); return *this; }

DhcpPacketBuilder& DhcpPacketBuilder::Sname(const std::string& text) {
    // Cut to 64 bytes; a shorter name ends in the zeroed header bytes, but a second call leaves
    // any longer earlier name's tail in place.
    std::memcpy(&header_[44], text.data(), std::min<size_t>(text.size(), 64));
    return *this;
}

DhcpPacketBuilder& DhcpPacketBuilder::NoCookie() { cookie_ = false; return *this; }
DhcpPacketBuilder& DhcpPacketBuilder::NoEnd() { end_ = false; return *this; }

DhcpPacketBuilder& DhcpPacketBuilder::Option(uint8_t code, const std::vector<uint8_t>& payload) {
    options_.push_back(code);
    // The single length byte limits a payload to 255 bytes.
    options_.push_back(static_cast<uint8_t>(payload.size()));
    options_.insert(options_.end(), payload.begin(), payload.end());
    return *this;
}

DhcpPacketBuilder& DhcpPacketBuilder::Type(uint8_t t) { return Option(53, {t}); }

DhcpPacketBuilder& DhcpPacketBuilder::Requested(const char* dotted) {
    uint32_t a = Ip(dotted);
    // The network-order bytes are copied in memory order, so the option carries the address as
    // written.
    auto* p = reinterpret_cast<uint8_t*>(&a);
    return Option(50, {p[0], p[1], p[2], p[3]});
}

DhcpPacketBuilder& DhcpPacketBuilder::ClassId(const std::string& t) { return Option(60, {t.begin(), t.end()}); }
DhcpPacketBuilder& DhcpPacketBuilder::Arch(uint16_t arch) {
    // The architecture goes high byte first: 7 becomes 00 07.
    return Option(93, {static_cast<uint8_t>(arch >> 8), static_cast<uint8_t>(arch)});
}
DhcpPacketBuilder& DhcpPacketBuilder::UserClass(const std::string& t) { return Option(77, {t.begin(), t.end()}); }

DhcpPacketBuilder& DhcpPacketBuilder::Raw(const std::vector<uint8_t>& bytes) {
    options_.insert(options_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> DhcpPacketBuilder::Build() const {
    std::vector<uint8_t> packet = header_;
    // Without the cookie the datagram is the bare 236-byte header; options and END are dropped
    // too.
    if (!cookie_) return packet;
    packet.insert(packet.end(), {0x63, 0x82, 0x53, 0x63});
    packet.insert(packet.end(), options_.begin(), options_.end());
    if (end_) packet.push_back(255);
    return packet;
}

std::vector<ParsedOption> AnswerOptions(const std::vector<uint8_t>& answer) {
    std::vector<ParsedOption> options;
    // 240 is the 236-byte header plus the 4-byte cookie; the cookie itself is not checked.
    size_t at = 240;
    while (at < answer.size()) {
        uint8_t code = answer[at];
        if (code == 255) break;
        // A pad byte (0) has no length field and is skipped on its own.
        if (code == 0) { ++at; continue; }
        // A length byte or payload that would run past the end stops the walk, keeping the options
        // parsed so far.
        if (at + 1 >= answer.size()) break;
        size_t length = answer[at + 1];
        if (at + 2 + length > answer.size()) break;
        options.push_back({code, {answer.begin() + at + 2, answer.begin() + at + 2 + length}});
        at += 2 + length;
    }
    return options;
}

const ParsedOption* FindAnswerOption(const std::vector<ParsedOption>& options, uint8_t code) {
    for (const auto& o : options)
        if (o.code == code) return &o;
    return nullptr;
}

uint32_t AnswerAddressAt(const std::vector<uint8_t>& answer, size_t offset) {
    uint32_t a = 0;
    // An offset whose four bytes do not fit in the answer gives 0.
    if (offset + 4 <= answer.size()) std::memcpy(&a, &answer[offset], 4);
    return a;
}

}  // namespace quilo::test
