#include "udpserv/dns_relay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"
#include "udpserv/dns_question.h"

namespace quilo {
namespace {

constexpr size_t kReceiveBuffer = 1024;
constexpr size_t kEventNameField = 1025;
constexpr size_t kEventAddressField = 16;
constexpr int kPollMs = 1000;
constexpr int kBatch = 32;

void SendAnswerEvent(const std::string& name, const std::string& dotted) {
    auto event = DnsAnswerEvent(name, dotted);
    SendToConsole(kMsgDnsAnswer, event.data(), event.size(), false);
}

// Receives, answers and reports one datagram waiting on the socket; false
// when none was waiting.
bool ServeOneDatagram(int fd, const std::vector<InterfaceSubnet>& interfaces) {
    uint8_t buffer[kReceiveBuffer];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC reports the datagram's real length: a cut query is not the one
    // that was sent, and must not be answered as if it were.
    const ssize_t received = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        TraceLine("DNS  Err: %d during socket operation", errno);
        SleepMs(100);
        return false;
    }
    if (received == 0 || static_cast<size_t>(received) > sizeof buffer) return true;

    auto reply = HandleDnsQuery(std::span<const uint8_t>(buffer, static_cast<size_t>(received)),
                                from.sin_addr.s_addr, ResolveWithSystem, interfaces);
    if (!reply) return true;
    const ssize_t sent =
        ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    if (sent < 0) {
        TraceLine("DNS  Err: %d during socket operation", errno);
        SleepMs(100);
        return true;
    }
    TraceLine("DNS  Inf: sent %d of %d bytes", static_cast<int>(reply->size()), static_cast<int>(sent));
    return true;
}

}  // namespace

std::vector<uint32_t> ResolveWithSystem(const std::string& name) {
    std::vector<uint32_t> addresses;
    // Only IPv4 results can be answered; asking for them alone spares the
    // resolver the IPv6 work, which costs it five times the lookup itself.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return addresses;
    for (addrinfo* it = list; it; it = it->ai_next)
        if (it->ai_family == AF_INET && it->ai_addr)
            addresses.push_back(reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return addresses;
}

uint32_t ChooseAnswerAddress(uint32_t sender, std::span<const InterfaceSubnet> interfaces,
                             std::span<const uint32_t> results) {
    if (results.empty()) return 0;
    const auto subnet = SubnetOf(sender, interfaces);
    if (!subnet) return 0;
    uint32_t answer = results.front();
    for (uint32_t candidate : results)
        if (InSubnet(candidate, *subnet)) answer = candidate;
    return answer;
}

std::vector<uint8_t> DnsAnswerEvent(const std::string& name, const std::string& dotted) {
    std::vector<uint8_t> event(kDnsAnswerEventSize, 0);
    std::copy_n(name.begin(), std::min(name.size(), kEventNameField - 1), event.begin());
    std::copy_n(dotted.begin(), std::min(dotted.size(), kEventAddressField - 1), event.begin() + kEventNameField);
    return event;
}

std::optional<std::vector<uint8_t>> HandleDnsQuery(std::span<const uint8_t> datagram, uint32_t sender,
                                                   const DnsResolver& resolve,
                                                   std::span<const InterfaceSubnet> interfaces) {
    // Shorter than a header (the stop's "wake up" datagram among them): nothing
    // to answer and nothing worth a warning.
    if (datagram.size() < kDnsHeaderSize) return std::nullopt;
    if (!IsSimpleDnsQuery(datagram)) {
        LogLine(5, "DNS  Warn: Complex request ignored");
        return std::nullopt;
    }
    const auto question = ParseDnsQuestion(datagram);
    if (!question) return std::nullopt;

    const auto results = resolve(question->name);
    const uint32_t address = ChooseAnswerAddress(sender, interfaces, results);
    auto reply = BuildDnsReply(datagram, address);
    if (IsAnswerableAddress(address)) {
        const std::string dotted = DottedAddress(address);
        LogLine(0, "DNS  Inf: Answered [%s] = [%s]", question->name.c_str(), dotted.c_str());
        SendAnswerEvent(question->name, dotted);
    }
    return reply;
}

void DnsRelayThread() {
    auto socket = ServiceSocket(kDns);
    // The subnet rule needs the interface list for every query; it is read
    // again whenever the kernel reports an address or link change.
    AddressChangeWatcher watcher;
    auto interfaces = ListInterfaceSubnets();
    while (ServiceRunning(kDns)) {
        Waitable items[2];
        int count = 0;
        // The watcher comes first so that a busy socket cannot starve it.
        const int watcherItem = watcher.valid() ? count : -1;
        if (watcherItem >= 0) items[count++] = Waitable::Readable(watcher.fd());
        const int socketItem = socket && socket->valid() ? count : -1;
        if (socketItem >= 0) items[count++] = Waitable::Readable(socket->get());
        const int ready = WaitForAny(std::span<const Waitable>(items, count), kPollMs);
        if (ready == kWaitFailed) SleepMs(100);
        if (ready < 0) continue;
        if (ready == watcherItem) {
            watcher.Drain();
            interfaces = ListInterfaceSubnets();
            continue;
        }
        if (ready != socketItem || !ServiceRunning(kDns)) continue;
        // Under load several queries wait at each wake; taking a bounded batch
        // saves a poll per query and still lets the watcher and the running
        // flag be seen.
        for (int taken = 0; taken < kBatch && ServiceRunning(kDns); ++taken) {
            if (!watcher.valid()) interfaces = ListInterfaceSubnets();
            if (!ServeOneDatagram(socket->get(), interfaces)) break;
        }
    }
    socket.reset();
    TraceLine("Thread Inf: DNS thread ends here\n");
}

}  // namespace quilo
