#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "udpserv/interface_subnets.h"

namespace quilo {

// The IPv4 addresses a name resolves to, in the resolver's order.
using DnsResolver = std::function<std::vector<uint32_t>(const std::string& name)>;

// The system resolver (hosts file, then whatever the host is configured for).
std::vector<uint32_t> ResolveWithSystem(const std::string& name);

// The address to answer with (network order), 0 for none: the relay only
// answers senders inside one of the local subnets, and prefers an address in
// the sender's own subnet: the last such result wins, the first result is the
// fall-back.
uint32_t ChooseAnswerAddress(uint32_t sender, std::span<const InterfaceSubnet> interfaces,
                             std::span<const uint32_t> results);

// Handles one received query from the sender (network order): the header
// check, the question, resolution, the log line and the console event. Returns
// the reply to send, or none when the query gets no reply.
std::optional<std::vector<uint8_t>> HandleDnsQuery(std::span<const uint8_t> datagram, uint32_t sender,
                                                   const DnsResolver& resolve,
                                                   std::span<const InterfaceSubnet> interfaces);

// The console's DNS-entry record:
//   | queried name, NUL-terminated | dotted address, NUL-terminated | unused |
//   | 1025                         | 16                             | 48     |
inline constexpr size_t kDnsAnswerEventSize = 1089;
std::vector<uint8_t> DnsAnswerEvent(const std::string& name, const std::string& dotted);

// Thread entry of the DNS record.
void DnsRelayThread();

}  // namespace quilo
