#include "dhcp/server/proxy_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_answer.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/server/proxy_binl_seam.h"
#include "dhcp/server/proxy_destination.h"
#include "dhcp/server/proxy_handler.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

constexpr int kStartDelayMs = 1500;
constexpr int kRunningPollMs = 500;
constexpr int kErrorPauseMs = 500;
constexpr int kProxyPort = 4011;

int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// Sleeps, but not past the stop of the service.
void SleepWhileRunning(int milliseconds) {
    for (int slept = 0; slept < milliseconds && ServiceRunning(kPdhcp); slept += 50) SleepMs(50);
}

bool EnableBroadcast(int socket) {
    int on = 1;
    if (socket >= 0 && ::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0) return true;
    LogLine(kLogEvent, "PDHCP Err: cannot set broadcast option.\nPlease, suppress Proxy DHCP in the DHCP settings window");
    TraceLine("PDHCP Err: Cannot set broadcast option.\n");
    SetServiceRunning(kPdhcp, false);
    return false;
}

// Waits for a datagram; false when the running flag was cleared meanwhile.
bool WaitForDatagram(int socket) {
    while (ServiceRunning(kPdhcp)) {
        int ready = WaitForAny({Waitable::Readable(socket)}, kRunningPollMs);
        if (ready == 0) return true;
        if (ready == kWaitFailed) SleepWhileRunning(kRunningPollMs);
    }
    return false;
}

// sname and file are cut at their last byte; a request naming another
// server in sname is not for us.
bool AddressedElsewhere(DhcpPacket& packet) {
    packet.buffer[bootp::kSname + bootp::kSnameSize - 1] = 0;
    packet.buffer[bootp::kFile + bootp::kFileSize - 1] = 0;
    const char* sname = reinterpret_cast<const char*>(&packet.buffer[bootp::kSname]);
    if (sname[0] == 0 || DhcpHostName() == sname) return false;
    LogLine(kLogDetail, "PDHCP Inf: Packet addressed to %s", PrintableText(sname).c_str());
    return true;
}

void SendAnswer(int socket, const DhcpPacket& answer, size_t length, const sockaddr_in& to) {
    ssize_t sent = ::sendto(socket, answer.buffer.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(length)) return;
    int error = sent < 0 ? errno : 0;
    LogLine(kLogEvent, "PDHCP Err: Interface [%s] sendto() error %d: %s", DottedAddress(to.sin_addr.s_addr).c_str(), error,
            std::strerror(error));
}

void ServeOneDatagram(int socket, std::vector<uint8_t>& buffer) {
    std::fill(buffer.begin(), buffer.end(), 0);
    sockaddr_in sender{};
    socklen_t senderSize = sizeof sender;
    ssize_t received = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (received < 0) {
        // ECONNREFUSED is what an ICMP port-unreachable for an earlier answer
        // leaves on the socket, as WSAECONNRESET does on Windows.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return;
        LogLine(kLogEvent, "PDHCP Err: recvfrom() error %d", errno);
        SleepWhileRunning(kErrorPauseMs);
        return;
    }
    const size_t length = static_cast<size_t>(received);
    // While BINL prepares the boot tree the boot files may be half there;
    // port 4011 waits for the end of the cycle like port 67 does.
    if (BinlCyclesRunning().load() > 0) return;
    // One view of the settings for the whole datagram.
    const auto settings = CurrentSettings();
    const uint32_t mask = static_cast<uint32_t>(settings->QUILO_Services);
    if ((mask & kMaskBinl) && OfferDatagramToBinl(buffer.data(), length, sender)) return;
    if (!(mask & kMaskPdhcp)) return;
    if (length < bootp::kMinimumMessage) {
        // Dropped at once: the pause is for real receive errors only.
        LogLine(kLogRoutine, "PDHCP Err: Recv message truncated (length was %d)", static_cast<int>(length));
        return;
    }
    DhcpPacket packet{buffer, length};
    if (AddressedElsewhere(packet)) return;
    if (buffer[bootp::kOp] != 1) {
        LogLine(kLogDetail, "PDHCP Inf: %d Request %d not processed", ThreadId(), buffer[bootp::kOp]);
        return;
    }
    const sockaddr_in destination = ProxyAnswerDestination(buffer.data(), length, sender.sin_port);
    size_t answerLength = 0;
    bool answered;
    {
        std::lock_guard lock(DhcpLock());
        auto dhcpSettings = CurrentDhcpSettings();
        answered = dhcpSettings &&
                   handleProxyRequest(kProxyPort, packet, answerLength, *dhcpSettings, ProxyEnvironmentOf(*settings));
    }
    if (answered) SendAnswer(socket, packet, answerLength, destination);
}

}  // namespace

void proxyThread() {
    auto socketHolder = ServiceSocket(kPdhcp);
    const int socket = socketHolder && socketHolder->valid() ? socketHolder->get() : -1;
    SleepWhileRunning(kStartDelayMs);
    if (ServiceRunning(kPdhcp) && EnableBroadcast(socket)) {
        std::vector<uint8_t> buffer(bootp::kBufferSize);
        while (WaitForDatagram(socket)) ServeOneDatagram(socket, buffer);
    }
    socketHolder.reset();
    TraceLine("Thread Inf: PDHCP thread ends here\n");
}

}  // namespace quilo
