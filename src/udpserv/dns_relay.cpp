#include "udpserv/dns_relay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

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
// Under load many queries wait at each wake; taking them with one call and
// sending their replies with one more saves two system calls a query, and the
// bound keeps the watcher and the running flag in sight.
constexpr unsigned kBatch = 32;

void SendAnswerEvent(const std::string& name, const std::string& dotted) {
    // The record is large; without a console it would be built only to be dropped.
    if (!ConsoleVerified()) return;
    auto event = DnsAnswerEvent(name, dotted);
    SendToConsole(kMsgDnsAnswer, event.data(), event.size(), false);
}

void TraceSocketError(int error) {
    TraceLine("DNS  Err: %d during socket operation", error);
    SleepMs(100);
}

// The receive side of a batch: one buffer and sender slot per datagram,
// reused from wake to wake.
class ReceiveBatch {
public:
    ReceiveBatch() {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors_[i] = {buffers_[i], kReceiveBuffer};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // Takes the datagrams waiting on the socket, none when there are none.
    unsigned Receive(int fd) {
        for (unsigned i = 0; i < kBatch; ++i) {
            messages_[i].msg_hdr.msg_name = &senders_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
            messages_[i].msg_hdr.msg_flags = 0;
            messages_[i].msg_len = 0;
        }
        // MSG_TRUNC reports each datagram's real length: a cut query is not the
        // one that was sent, and must not be answered as if it were.
        const int received = ::recvmmsg(fd, messages_, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (received >= 0) return static_cast<unsigned>(received);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) TraceSocketError(errno);
        return 0;
    }

    // The datagram's bytes, none when it was empty or longer than the buffer.
    std::optional<std::span<const uint8_t>> Datagram(unsigned i) const {
        const size_t length = messages_[i].msg_len;
        if (length == 0 || length > kReceiveBuffer || (messages_[i].msg_hdr.msg_flags & MSG_TRUNC)) return std::nullopt;
        return std::span<const uint8_t>(buffers_[i], length);
    }
    const sockaddr_in& Sender(unsigned i) const { return senders_[i]; }
    socklen_t SenderLength(unsigned i) const { return messages_[i].msg_hdr.msg_namelen; }

private:
    uint8_t buffers_[kBatch][kReceiveBuffer];
    sockaddr_in senders_[kBatch];
    iovec vectors_[kBatch];
    mmsghdr messages_[kBatch];
};

// The replies of one batch, each to its sender, sent together.
class ReplyBatch {
public:
    void Add(std::vector<uint8_t> reply, const sockaddr_in& to, socklen_t toLength) {
        const unsigned i = count_++;
        replies_[i] = std::move(reply);
        receivers_[i] = to;
        vectors_[i] = {replies_[i].data(), replies_[i].size()};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_name = &receivers_[i];
        messages_[i].msg_hdr.msg_namelen = toLength;
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }

    // Sends every reply and traces each; a reply the socket refuses costs its
    // trace and pause, and the ones after it are still sent.
    void Send(int fd) {
        unsigned next = 0;
        while (next < count_) {
            const int sent = ::sendmmsg(fd, messages_ + next, count_ - next, 0);
            if (sent < 0) {
                if (errno == EINTR) continue;
                TraceSocketError(errno);
                ++next;
                continue;
            }
            for (int k = 0; k < sent; ++k, ++next)
                TraceLine("DNS  Inf: sent %d of %d bytes", static_cast<int>(replies_[next].size()),
                          static_cast<int>(messages_[next].msg_len));
        }
        count_ = 0;
    }

private:
    unsigned count_ = 0;
    std::vector<uint8_t> replies_[kBatch];
    sockaddr_in receivers_[kBatch];
    iovec vectors_[kBatch];
    mmsghdr messages_[kBatch];
};

struct Batches {
    ReceiveBatch received;
    ReplyBatch replies;
};

// Receives, answers and replies to the datagrams waiting on the socket.
void ServeWaitingDatagrams(int fd, const std::vector<InterfaceSubnet>& interfaces, Batches& batches) {
    const unsigned count = batches.received.Receive(fd);
    for (unsigned i = 0; i < count; ++i) {
        const auto datagram = batches.received.Datagram(i);
        if (!datagram) continue;
        const sockaddr_in& from = batches.received.Sender(i);
        auto reply = HandleDnsQuery(*datagram, from.sin_addr.s_addr, ResolveWithSystem, interfaces);
        if (reply) batches.replies.Add(std::move(*reply), from, batches.received.SenderLength(i));
    }
    batches.replies.Send(fd);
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
    // A response is never answered: two relays would otherwise bounce it
    // between them for ever.
    if (datagram[2] & 0x80) return std::nullopt;
    if (!IsSimpleDnsQuery(datagram)) {
        LogLine(kLogRoutine, "DNS  Warn: Complex request ignored");
        return std::nullopt;
    }
    const auto question = ParseDnsQuestion(datagram);
    if (!question) return std::nullopt;

    const auto results = resolve(question->name);
    const uint32_t address = ChooseAnswerAddress(sender, interfaces, results);
    // The relay knows IPv4 addresses only: an AAAA question for a name that
    // resolves gets "no such record" at once, so that a client falls back to
    // its A answer instead of waiting for a reply that never comes.
    const bool noData = question->qtype == kDnsTypeAaaa;
    auto reply = BuildDnsReply(datagram.first(question->querySize), address, noData);
    if (IsAnswerableAddress(address) && !noData) {
        const std::string dotted = DottedAddress(address);
        const std::string name = PrintableText(question->name);
        LogLine(kLogError, "DNS  Inf: Answered [%s] = [%s]", name.c_str(), dotted.c_str());
        SendAnswerEvent(name, dotted);
    }
    return reply;
}

void DnsRelayThread() {
    auto socket = ServiceSocket(kDns);
    // The subnet rule needs the interface list for every query; it is read
    // again whenever the kernel reports an address or link change.
    AddressChangeWatcher watcher;
    auto interfaces = ListInterfaceSubnets();
    const auto batches = std::make_unique<Batches>();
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
        // Without the watcher the list is read again for every batch.
        if (!watcher.valid()) interfaces = ListInterfaceSubnets();
        ServeWaitingDatagrams(socket->get(), interfaces, *batches);
    }
    socket.reset();
    TraceLine("Thread Inf: DNS thread ends here\n");
}

}  // namespace quilo
