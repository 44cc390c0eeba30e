/*
 * Runs the SNTP service loop: it waits up to a second at a time for the service socket to become
 * readable, then takes one datagram without blocking. The datagram goes, with a fresh clock
 * reading, to a single SntpResponder built once from the host's reference identifier, and any
 * reply is sent back to the sender's address. The responder lives for the whole thread, so its
 * ring of recent transmit fractions covers every reply sent. A full-size send is logged and
 * reported to the console; a failed or short send only logs the error.
 */
#include "udpserv/sntp_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"
#include "platform/system_info.h"
#include "udpserv/sntp_packet.h"

namespace quilo {
namespace {

constexpr size_t kReceiveBuffer = 1024;
constexpr int kPollMs = 1000;

void ReportClient(uint32_t client) {
    char field[16] = {};
    const std::string dotted = DottedAddress(client);
    // At most 15 bytes are copied, so the 16-byte field always ends in a NUL, and the whole field
    // is what the console receives.
    std::memcpy(field, dotted.data(), std::min(dotted.size(), sizeof field - 1));
    LogLine(kLogEvent, "SNTP Srv Inf: Client %s request", field);
    SendToConsole(kMsgSntpClient, field, sizeof field, true);
}

void ServeOneDatagram(int fd, SntpResponder& responder) {
    uint8_t buffer[kReceiveBuffer];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Nothing waiting, or a receive error, drops the wakeup silently.
    if (received <= 0) return;
    const auto reply =
        responder.Answer(std::span<const uint8_t>(buffer, static_cast<size_t>(received)), ReadSntpClock());
    if (!reply) return;
    const ssize_t sent =
        ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    if (sent >= static_cast<ssize_t>(kSntpPacketSize)) {
        ReportClient(from.sin_addr.s_addr);
        return;
    }
    // A short send leaves errno unset, so it is reported as EMSGSIZE.
    const int error = sent < 0 ? errno : EMSGSIZE;
    LogLine(kLogEvent, "SNTP Srv Err: sendto error %d: %s", error, ErrorText(error).c_str());
}

}  // namespace

uint32_t HostReferenceId() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(ComputerName().c_str(), nullptr, &hints, &list) != 0) return 0;
    uint32_t address = 0;
    // Only the first resolved address is used.
    if (list && list->ai_addr) address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return address;
}

void SntpServerThread() {
    auto socket = ServiceSocket(kSntp);
    SntpResponder responder(HostReferenceId());
    while (ServiceRunning(kSntp)) {
        // Without a usable socket the thread idles in 100 ms steps until the service stops.
        if (!socket || !socket->valid()) {
            SleepMs(100);
            continue;
        }
        const int ready = WaitForAny({Waitable::Readable(socket->get())}, kPollMs);
        if (ready == kWaitFailed) SleepMs(100);
        // Anything but 0 skips serving; a failed wait also sleeps, so repeated failures do not
        // spin. Checking the running state again keeps a stop request from serving one more
        // datagram.
        if (ready != 0 || !ServiceRunning(kSntp)) continue;
        ServeOneDatagram(socket->get(), responder);
    }
    socket.reset();
    TraceLine("Thread Inf: SNTP thread ends here\n");
}

}  // namespace quilo
