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
#include "dhcp/server/held_answers.h"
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
// Datagrams answered before the batch's lease changes go to the settings
// writer: enough to share one file rewrite among many clients, few enough
// that the first client's ACK does not wait long for the last one's.
constexpr int kBatchMessages = 64;
// A commit releases the ACKs of every client served while it was written, at
// once; a client host that receives for many (a relay, a load generator)
// would lose most of such a burst in its socket buffer. They leave a few
// per datagram served, or a few per millisecond while none arrives.
constexpr size_t kAnswersPerMessage = 4;
constexpr size_t kAnswersPerPace = 16;
constexpr int kAnswerPaceMs = 1;
// How long a stopping thread waits for its last lease changes to be written.
constexpr int kFinalCommitWaitMs = 5000;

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
    if (!proxyMode) LogLine(kLogDetail, "DHCP Inf: Packet addressed to %s", PrintableText(sname).c_str());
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

// Server mode sends the lease list before every receive.
void SendLeaseListToConsole() {
    if (ProxyMode()) return;
    std::lock_guard lock(DhcpLock());
    sendLeaseList(Leases());
}

HeldAnswers::Sender SenderThrough(int socket) {
    return [socket](DhcpPacket& answer, size_t length, const AnswerDestination& destination) {
        SendDhcpAnswer(socket, answer, length, destination, false);
    };
}

void LoadSettingsAtStart() {
    DhcpLoadContext context = CurrentDhcpLoadContext();
    context.loadPersistedLeases = LoadLeasesForSettings;
    auto settings = std::make_shared<const DhcpSettings>(LoadDhcpSettings(context));
    std::lock_guard lock(DhcpLock());
    PublishDhcpSettings(settings);
    Leases().SetLeaseMinutes(settings->leaseTime != 0 ? settings->leaseTime : kDefaultLeaseMinutes);
}

// Waits for a datagram, or for the settings writer to report on the leases
// that held answers wait for; false when the running flag was cleared.
// Answers whose leases are written leave meanwhile, a few at a time.
bool WaitForWork(int socket, HeldAnswers& held) {
    bool ready = held.Release(SenderThrough(socket), kAnswersPerPace);
    bool consoleSeen = ConsoleVerified();
    while (ServiceRunning(kDhcp)) {
        int woken = WaitForAny({Waitable::Readable(socket), Waitable::Of(LeaseCommits().Reported())},
                               ready ? kAnswerPaceMs : kRunningPollMs);
        if (woken == 0) return true;
        ready = held.Release(SenderThrough(socket), kAnswersPerPace);
        if (woken == kWaitFailed) SleepMs(kRunningPollMs);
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

// Answers one datagram; false when none was waiting.
bool ServeOneMessage(int socket, std::vector<uint8_t>& buffer, HeldAnswers& held) {
    // One view of the settings for the whole datagram, answer and send included.
    const auto image = CurrentSettings();
    const bool proxyMode = ProxyMode(*image);
    std::fill(buffer.begin(), buffer.end(), 0);
    ssize_t received = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno == EINTR || errno == ECONNREFUSED) return true;
        LogLine(kLogEvent, "%sDHCP Err: recvfrom() error %d", ModePrefix(proxyMode), errno);
        SleepMs(500);
        return false;
    }
    DhcpPacket packet{buffer, static_cast<size_t>(received)};
    if (!AcceptDhcpMessage(packet, proxyMode)) return true;
    const AnswerDestination destination = AnswerDestinationOf(packet);
    const HardwareAddress client = packet.Chaddr();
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
    if (!answered) return true;
    // A static lease is not in the table: nothing of it is written.
    const bool leased = !proxyMode && settings && !FindStaticLease(*settings, client);
    if (leased && held.MustWait(packet, answerLength))
        held.Hold(packet, answerLength, destination);
    else
        SendDhcpAnswer(socket, packet, answerLength, destination, *image, proxyMode);
    return true;
}

// Answers the datagrams waiting (up to a batch), sending held ACKs whose
// leases are written in between, and hands the batch's lease changes to the
// settings writer.
void ServeBatch(int socket, std::vector<uint8_t>& buffer, HeldAnswers& held) {
    for (int served = 0; served < kBatchMessages && ServiceRunning(kDhcp); ++served) {
        if (served > 0) SendLeaseListToConsole();
        if (!ServeOneMessage(socket, buffer, held)) break;
        held.Release(SenderThrough(socket), kAnswersPerMessage);
    }
    LeaseCommits().RequestCommit();
}

// The last lease changes reach the file before the thread ends; the answers
// that waited for them go out.
void CommitBeforeEnd(int socket, HeldAnswers& held) {
    LeaseCommits().RequestCommit();
    const int64_t deadline = MonotonicMs() + kFinalCommitWaitMs;
    while (LeaseCommits().Durable() < LeaseCommits().LastPut() && LeaseCommits().Failed() < LeaseCommits().LastPut() &&
           MonotonicMs() < deadline)
        LeaseCommits().Reported().Wait(50);
    held.Release(SenderThrough(socket));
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
        // Dropped at once: a pause here would let two junk datagrams a
        // second shut out every client.
        LogLine(kLogRoutine, "%sDHCP Err: Recv message truncated; length was %d", ModePrefix(proxyMode),
                static_cast<int>(packet.length));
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
    HeldAnswers held(LeaseCommits(), IniPath);
    if (EnableBroadcast(socket, ProxyMode())) {
        std::vector<uint8_t> buffer(bootp::kBufferSize);
        LeaseCommits().RequestCommit();  // the renumbering of the load
        while (ServiceRunning(kDhcp)) {
            SendLeaseListToConsole();
            if (!WaitForWork(socket, held)) break;
            ServeBatch(socket, buffer, held);
        }
    }
    CommitBeforeEnd(socket, held);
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
