/*
 * Tests whether an address is in use before it is offered, and resolves an address's hardware
 * address from the kernel neighbour table. AddressAnswersPing first primes the neighbour table,
 * then runs up to kProbeCount single probes. Each ProbeOnce opens its own socket, sends one
 * request from BuildEchoRequest, and reads messages until kProbeWaitMs passes, passing each ICMP
 * message to ClassifyIcmp. A missing socket, a failed send or most socket errors count as in use.
 */
#include "dhcp/lease/ping_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

constexpr int kProbeCount = 3;
constexpr int kProbeWaitMs = 500;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;

// Shared by all probes and threads; the first request carries sequence 1, and the counter wraps at
// 65536.
std::atomic<uint16_t> g_sequence{0};

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct ProbeSocket {
    UniqueFd fd;
    bool raw = false;
};

// Raw ICMP needs CAP_NET_RAW; the unprivileged ICMP socket keeps the same
// identifier when bound to it as its "port".
ProbeSocket OpenProbeSocket() {
    ProbeSocket s;
    // A raw socket receives every ICMP message with its IP header, so replies must be matched by
    // identifier and source.
    s.fd = UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (s.fd) {
        s.raw = true;
        return s;
    }
    s.fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (s.fd) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // On an unprivileged ICMP socket the bound port becomes the echo identifier, and the
        // kernel delivers only replies carrying it.
        local.sin_port = htons(kEchoIdentifier);
        ::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
        int on = 1;
        ::setsockopt(s.fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
    }
    return s;
}

// One echo request and its wait; true = in use.
bool ProbeOnce(uint32_t address) {
    ProbeSocket s = OpenProbeSocket();
    // Without any socket the address is taken as in use, so nothing is offered untested.
    if (!s.fd) return true;
    auto request = BuildEchoRequest(g_sequence.fetch_add(1) + 1, static_cast<uint32_t>(MonotonicMs()));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = address;
    if (::sendto(s.fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) !=
        static_cast<ssize_t>(request.size()))
        return true;
    const int64_t deadline = MonotonicMs() + kProbeWaitMs;
    uint8_t buffer[1500];
    for (;;) {
        int left = static_cast<int>(deadline - MonotonicMs());
        // The deadline passed without a related message, so the address counts as not in use.
        if (left <= 0) return false;
        // A wait that does not report the socket readable ends the probe as not in use.
        if (WaitForAny({Waitable::Readable(s.fd.get())}, left) != 0) return false;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(s.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        // EAGAIN and EINTR end the probe as not in use; any other error counts as in use.
        if (n < 0) return errno != EAGAIN && errno != EINTR;  // ICMP error queued on the socket
        std::span<const uint8_t> icmp(buffer, static_cast<size_t>(n));
        if (s.raw) {
            if (icmp.size() < 20) continue;
            // The IP header length is the low nibble times four: 0x45 gives 20 bytes, the smallest
            // allowed.
            size_t headerLength = static_cast<size_t>(icmp[0] & 0x0F) * 4;
            if (headerLength < 20 || headerLength > icmp.size()) continue;
            icmp = icmp.subspan(headerLength);
        } else if (icmp.size() >= 8 && icmp[0] == kEchoReply) {
            return true;  // the kernel matched the identifier for us
        }
        if (ClassifyIcmp(icmp, from.sin_addr.s_addr, address) != EchoVerdict::Unrelated) return true;
    }
}

void TriggerNeighbourResolution(uint32_t address) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // A zero-length datagram to the discard port makes the kernel resolve the neighbour before
    // sending, without needing any reply.
    target.sin_port = htons(9);  // discard
    target.sin_addr.s_addr = address;
    ::sendto(sock.get(), "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

// Complete entry of /proc/net/arp: "IP HWtype Flags HWaddress Mask Device".
std::optional<HardwareAddress> NeighbourEntry(uint32_t address) {
    std::ifstream table("/proc/net/arp");
    std::string line;
    // Skips the column header line.
    std::getline(table, line);
    const std::string wanted = [&] {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        return std::string(text);
    }();
    while (std::getline(table, line)) {
        char ip[64], mac[64];
        unsigned type, flags;
        if (std::sscanf(line.c_str(), "%63s 0x%x 0x%x %63s", ip, &type, &flags, mac) != 4) continue;
        // Takes only the entry for this exact dotted address that has flag 0x2, the
        // completed-entry flag, set.
        if (wanted != ip || !(flags & 0x2)) continue;
        unsigned b[6];
        if (std::sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) continue;
        HardwareAddress result;
        for (int i = 0; i < 6; ++i) result[i] = static_cast<uint8_t>(b[i]);
        if (IsZeroHardwareAddress(result)) continue;
        return result;
    }
    return std::nullopt;
}

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> data) {
    uint32_t sum = 0;
    // Sums big-endian 16-bit words; an odd last byte counts as a high byte with a zero low byte.
    // Carries are folded back in: 0x20003 folds to 0x0005, whose complement 0xFFFA is returned.
    for (size_t i = 0; i + 1 < data.size(); i += 2) sum += Read16(&data[i]);
    if (data.size() % 2) sum += static_cast<uint32_t>(data.back()) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> BuildEchoRequest(uint16_t sequence, uint32_t ticks) {
    std::vector<uint8_t> packet(kEchoRequestSize, 0);
    packet[0] = kEchoRequest;
    packet[4] = kEchoIdentifier >> 8;
    packet[5] = kEchoIdentifier & 0xFF;
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence);
    // The tick count is copied in host byte order.
    std::memcpy(&packet[9], &ticks, 4);
    for (int i = 0; i < 32; ++i) packet[13 + i] = static_cast<uint8_t>(0x20 + i);
    // The checksum is taken while its field is still zero from the vector's initialisation, then
    // stored high byte first.
    uint16_t sum = InternetChecksum(packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    return packet;
}

EchoVerdict ClassifyIcmp(std::span<const uint8_t> icmp, uint32_t source, uint32_t target) {
    if (icmp.size() < 8) return EchoVerdict::Unrelated;
    // A reply counts only when it comes from the target and carries our identifier. The sequence
    // is not checked, so a late reply to an earlier probe also counts.
    if (icmp[0] == kEchoReply)
        return source == target && Read16(&icmp[4]) == kEchoIdentifier ? EchoVerdict::Reply : EchoVerdict::Unrelated;
    if (icmp[0] != kUnreachable && icmp[0] != kTimeExceeded) return EchoVerdict::Unrelated;
    // The error quotes our IP header and the first 8 bytes of our request.
    auto quoted = icmp.subspan(8);
    if (quoted.size() < 20) return EchoVerdict::Unrelated;
    size_t headerLength = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    // Enough bytes must follow the quoted IP header for the quoted echo header's type and
    // identifier to be read.
    if (headerLength < 20 || quoted.size() < headerLength + 8) return EchoVerdict::Unrelated;
    uint32_t destination;
    // The destination address sits at offset 16 of the quoted IP header.
    std::memcpy(&destination, &quoted[16], 4);
    auto echo = quoted.subspan(headerLength);
    if (destination != target || echo[0] != kEchoRequest || Read16(&echo[4]) != kEchoIdentifier)
        return EchoVerdict::Unrelated;
    return EchoVerdict::Error;
}

std::optional<HardwareAddress> ResolveHardwareAddress(uint32_t address, int timeoutMs) {
    // An entry already in the table is returned without sending anything.
    if (auto known = NeighbourEntry(address)) return known;
    TriggerNeighbourResolution(address);
    const int64_t deadline = MonotonicMs() + timeoutMs;
    // Polls the table every 20 ms until the deadline. With a timeout of 0 the loop never runs, so
    // only the first read and the trigger happen.
    while (MonotonicMs() < deadline) {
        SleepMs(20);
        if (auto found = NeighbourEntry(address)) return found;
    }
    return std::nullopt;
}

bool AddressAnswersPing(uint32_t address) {
    // The resolution only primes the neighbour table; its answer is not used.
    ResolveHardwareAddress(address, 0);
    for (int probe = 0; probe < kProbeCount; ++probe)
        if (ProbeOnce(address)) return true;
    return false;
}

}  // namespace quilo
