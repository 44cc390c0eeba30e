#include "dhcp/server/dhcp_thread.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/local_addresses.h"
#include "core/console_channel.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_answer.h"
#include "dhcp/server/dhcp_server.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/lease/lease_list.h"
#include "dhcp/lease/lease_persistence.h"
#include "dhcp/server/local_adapters.h"
#include "dhcp/server/proxy_answer.h"
#include "dhcp/server/proxy_handler.h"
#include "dhcp/vendor/vendor_names.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

// The wake-up datagram cannot reach a socket tied to another interface, so
// the loop also looks at its running flag this often.
constexpr int kRunningPollMs = 500;
// How soon an idle thread offers kept-back lease keys to the settings queue again.
constexpr int kKeptBackRetryMs = 10;

const char* ModePrefix(bool proxyMode) { return proxyMode ? "P" : ""; }
bool ProxyMode(const SettingsImage& settings) {
    return (static_cast<uint32_t>(settings.QUILO_Services) & kMaskPdhcp) != 0;
}
bool ProxyMode() { return ProxyMode(*CurrentSettings()); }
int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// siaddr: the typed next server, or when automatic 0 with TFTP off, else the
// TFTP bind address when set, else the server's own address.
uint32_t NextServerFor(const DhcpSettings* settings, const SettingsImage& image, uint32_t serverAddress) {
    if (settings && !settings->nextServerAutomatic) return settings->nextServer;
    if (!(static_cast<uint32_t>(image.QUILO_Services) & kMaskTftp)) return 0;
    if (image.TFTP_LocalIP[0]) return ParseDottedAddress(image.TFTP_LocalIP).value_or(0);
    return serverAddress;
}

void BroadcastThroughInterface(uint32_t local, uint16_t port, DhcpPacket& answer, size_t length,
                               const DhcpSettings* settings, const SettingsImage& image, bool proxyMode) {
    std::string dotted = DottedAddress(local);
    answer.SetAddress(kServerIdentifierOffset, local);
    answer.SetAddress(bootp::kSiaddr, NextServerFor(settings, image, local));
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (sock) {
        ::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A socket only bound to the address would route the broadcast out of
        // whatever interface the routing table prefers.
        std::string device = localInterfaceName(local);
        if (!device.empty())
            ::setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                         static_cast<socklen_t>(device.size()));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_port = htons(port);
        source.sin_addr.s_addr = local;
        ::bind(sock.get(), reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(68);
    target.sin_addr.s_addr = INADDR_BROADCAST;
    ssize_t sent = sock ? ::sendto(sock.get(), answer.buffer.data(), length, 0, reinterpret_cast<sockaddr*>(&target),
                                   sizeof target)
                        : -1;
    if (sent == static_cast<ssize_t>(length)) {
        LogLine(kLogEvent, "%sDHCP Inf: Broadcasting through local interface [%s]", ModePrefix(proxyMode), dotted.c_str());
    } else {
        int error = errno;
        LogLine(kLogEvent, "%sDHCP Err: Interface [%s] sendto() error %d: %s", ModePrefix(proxyMode), dotted.c_str(), error,
                std::strerror(error));
    }
}

uint16_t BoundPort(int socket) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || bound.sin_port == 0) return 67;
    return ntohs(bound.sin_port);
}

void SendThroughSocket(int socket, DhcpPacket& answer, size_t length, const AnswerDestination& destination,
                       const DhcpSettings* settings, const SettingsImage& image, bool proxyMode) {
    uint32_t server = image.DHCP_LocalIP[0] ? ParseDottedAddress(image.DHCP_LocalIP).value_or(0)
                                            : selectServerAddress(answer.Address(bootp::kYiaddr));
    if (server == 0)
        LogLine(kLogEvent, "%sDHCP Err: Unable to define \"DHCP Server Identifier\"; try binding the service",
                ModePrefix(proxyMode));
    answer.SetAddress(kServerIdentifierOffset, server);
    uint32_t next = NextServerFor(settings, image, server);
    if (next == 0 && (!settings || settings->nextServerAutomatic))
        LogLine(kLogEvent, "%sDHCP Err: Unable to define \"siaddr\"; Try binding the service", ModePrefix(proxyMode));
    answer.SetAddress(bootp::kSiaddr, next);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(destination.port);
    target.sin_addr.s_addr = destination.address;
    ssize_t sent =
        ::sendto(socket, answer.buffer.data(), length, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    if (sent != static_cast<ssize_t>(length)) {
        int error = errno;
        LogLine(kLogEvent, "DHCP Err: Interface [%s] sendto() error %d: %s", DottedAddress(destination.address).c_str(),
                error, std::strerror(error));
    }
}

bool SnameAddressedElsewhere(DhcpPacket& packet, bool proxyMode) {
    packet.buffer[bootp::kSname + bootp::kSnameSize - 1] = 0;
    packet.buffer[bootp::kFile + bootp::kFileSize - 1] = 0;
    const char* sname = reinterpret_cast<const char*>(&packet.buffer[bootp::kSname]);
    if (sname[0] == 0 || DhcpHostName() == sname) return false;
    if (!proxyMode) LogLine(kLogDetail, "DHCP Inf: Packet addressed to %s", sname);
    return true;
}

bool RejectedByMacFilter(const DhcpSettings& settings, const HardwareAddress& mac, bool proxyMode) {
    const int policy = settings.procMacFilter;
    if (policy != kMacFilterReject && policy != kMacFilterAccept) return false;
    bool listed = false;
    for (const MacFilter& filter : settings.macFilters)
        if (filter.active && filter.Matches(std::span<const uint8_t, 6>(mac))) listed = true;
    const std::string text = formatHardwareAddress(mac);
    if (policy == kMacFilterReject && listed) {
        LogLine(kLogDetail, "%sDHCP Inf: In reject list MAC %s : ignoring request", ModePrefix(proxyMode), text.c_str());
        return true;
    }
    if (policy == kMacFilterAccept && !listed) {
        LogLine(kLogDetail, "%sDHCP Inf: Not in accept list MAC %s : ignoring request", ModePrefix(proxyMode), text.c_str());
        return true;
    }
    return false;
}

// Sets SO_BROADCAST; false (after its messages) when it cannot.
bool EnableBroadcast(int socket, bool proxyMode) {
    int on = 1;
    if (socket >= 0 && ::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0) return true;
    LogLine(kLogEvent, "%sDHCP Err: cannot set broadcast option.\nPlease, suppress DHCP server in the settings window",
            ModePrefix(proxyMode));
    TraceLine("%sDHCP Err: Cannot set broadcast option.\n", ModePrefix(proxyMode));
    SetServiceRunning(kDhcp, false);
    if (proxyMode) SetServiceRunning(kPdhcp, false);
    return false;
}

// Clients booting together (a room switched on at once) send in bursts; the
// default receive buffer holds about two hundred datagrams, so a thread that
// loses the processor for a few milliseconds would drop the rest. The kernel
// caps the size at its own limit; failing to enlarge it is not an error.
constexpr int kReceiveBufferBytes = 1 << 20;

void EnlargeReceiveBuffer(int socket) {
    if (socket < 0) return;
    int bytes = kReceiveBufferBytes;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void LoadSettingsAtStart() {
    DhcpLoadContext context = CurrentDhcpLoadContext();
    context.loadPersistedLeases = LoadLeasesForSettings;
    auto settings = std::make_shared<const DhcpSettings>(LoadDhcpSettings(context));
    std::lock_guard lock(DhcpLock());
    PublishDhcpSettings(settings);
    Leases().SetLeaseMinutes(settings->leaseTime != 0 ? settings->leaseTime : kDefaultLeaseMinutes);
}

// Waits for a datagram; false when the running flag was cleared meanwhile.
// Lease keys the settings queue had no room for go out meanwhile.
bool WaitForDatagram(int socket) {
    bool consoleSeen = ConsoleVerified();
    while (ServiceRunning(kDhcp)) {
        const bool keysKeptBack = !FlushLeaseKeyWrites(false);
        int ready = WaitForAny({Waitable::Readable(socket)}, keysKeptBack ? kKeptBackRetryMs : kRunningPollMs);
        if (ready == 0) return true;
        if (ready == kWaitFailed) SleepMs(kRunningPollMs);
        // A console that connects while no client asks anything gets the
        // lease list now, not at the next request.
        const bool console = ConsoleVerified();
        if (console && !consoleSeen && !ProxyMode()) {
            std::lock_guard lock(DhcpLock());
            sendLeaseList(Leases());
        }
        consoleSeen = console;
    }
    return false;
}

void ServeOneMessage(int socket, std::vector<uint8_t>& buffer) {
    // One view of the settings for the whole datagram, answer and send included.
    const auto image = CurrentSettings();
    const bool proxyMode = ProxyMode(*image);
    std::fill(buffer.begin(), buffer.end(), 0);
    ssize_t received = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return;
        LogLine(kLogEvent, "%sDHCP Err: recvfrom() error %d", ModePrefix(proxyMode), errno);
        SleepMs(500);
        return;
    }
    DhcpPacket packet{buffer, static_cast<size_t>(received)};
    if (!AcceptDhcpMessage(packet, proxyMode)) return;
    const AnswerDestination destination = AnswerDestinationOf(packet);
    size_t answerLength = 0;
    bool answered = false;
    std::shared_ptr<const DhcpSettings> settings = CurrentDhcpSettings();
    {
        std::lock_guard lock(DhcpLock());
        if (!proxyMode) {
            answered = settings && handleDhcpRequest(67, packet, answerLength, *settings, AnswerEnvironmentOf(*image));
        } else {
            // In proxyDHCP mode port 67 gets the proxy's OFFER.
            answered = settings && handleProxyRequest(67, packet, answerLength, *settings, ProxyEnvironmentOf(*image));
        }
    }
    if (answered) SendDhcpAnswer(socket, packet, answerLength, destination, *image, proxyMode);
}

}  // namespace

AnswerDestination AnswerDestinationOf(const DhcpPacket& request) {
    if (uint32_t ciaddr = request.Address(bootp::kCiaddr)) return {ciaddr, 68};
    if (uint32_t giaddr = request.Address(bootp::kGiaddr)) return {giaddr, 67};
    uint32_t yiaddr = request.Address(bootp::kYiaddr);
    if (!request.BroadcastFlag() && yiaddr != 0) return {yiaddr, 68};
    return {INADDR_BROADCAST, 68};
}

bool AcceptDhcpMessage(DhcpPacket& packet, bool proxyMode) {
    if (packet.length < bootp::kMinimumMessage) {
        LogLine(kLogRoutine, "%sDHCP Err: Recv message truncated; length was %d", ModePrefix(proxyMode),
                static_cast<int>(packet.length));
        if (ServiceRunning(kDhcp)) SleepMs(500);
        return false;
    }
    if (BinlCyclesRunning().load() > 0) return false;
    auto settings = CurrentDhcpSettings();
    if (!settings) return false;
    const HardwareAddress mac = packet.Chaddr();
    if (!proxyMode && settings->poolSize == 0 && !FindStaticLease(*settings, mac)) {
        SleepMs(100);
        return false;
    }
    if (SnameAddressedElsewhere(packet, proxyMode)) return false;
    if (packet.buffer[bootp::kOp] != 1) {
        if (!proxyMode) LogLine(kLogDetail, "DHCP Inf: %d Request %d not processed", ThreadId(), packet.buffer[bootp::kOp]);
        return false;
    }
    int local = isMACLocal(mac);
    if (local == 1) {
        if (!proxyMode)
            LogLine(kLogDetail, "DHCP Inf: Quilo's own interface MAC %s : ignoring request", formatHardwareAddress(mac).c_str());
        return false;
    }
    if (local < 0) LogLine(kLogDetail, "%sDHCP Err: isMACLocal() fails allocating memory", ModePrefix(proxyMode));
    return !RejectedByMacFilter(*settings, mac, proxyMode);
}

void SendDhcpAnswer(int socket, DhcpPacket& answer, size_t length, const AnswerDestination& destination,
                    bool proxyMode) {
    SendDhcpAnswer(socket, answer, length, destination, *CurrentSettings(), proxyMode);
}

void SendDhcpAnswer(int socket, DhcpPacket& answer, size_t length, const AnswerDestination& destination,
                    const SettingsImage& image, bool proxyMode) {
    auto settings = CurrentDhcpSettings();
    if (!image.DHCP_LocalIP[0] && destination.address == INADDR_BROADCAST) {
        const uint16_t port = BoundPort(socket);
        LocalAddressList locals = CopyLocalAddresses();
        for (uint32_t i = 0; i < locals.count && i < kMaxLocalAddresses; ++i)
            BroadcastThroughInterface(locals.entries[i][0], port, answer, length, settings.get(), image, proxyMode);
        return;
    }
    SendThroughSocket(socket, answer, length, destination, settings.get(), image, proxyMode);
}

void dhcpThread() {
    LocalAdapterCache adapters;
    auto socketHolder = ServiceSocket(kDhcp);
    const int socket = socketHolder && socketHolder->valid() ? socketHolder->get() : -1;
    loadEmbeddedVendorNames();
    LoadSettingsAtStart();
    EnlargeReceiveBuffer(socket);
    SleepMs(1000);
    if (EnableBroadcast(socket, ProxyMode())) {
        std::vector<uint8_t> buffer(bootp::kBufferSize);
        while (ServiceRunning(kDhcp)) {
            if (!ProxyMode()) {
                std::lock_guard lock(DhcpLock());
                sendLeaseList(Leases());
            }
            if (!WaitForDatagram(socket)) break;
            ServeOneMessage(socket, buffer);
        }
    }
    FlushLeaseKeyWrites(true);
    {
        std::lock_guard lock(DhcpLock());
        Leases().SetStore(nullptr);
        Leases().Clear();
    }
    freeVendorNames();
    socketHolder.reset();
    TraceLine("Thread Inf: DHCP thread ends here\n");
}

}  // namespace quilo
