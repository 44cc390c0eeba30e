#pragma once
#include <cstddef>

#include "dhcp/server/dhcp_answer.h"
#include "dhcp/server/dhcp_packet.h"
#include "dhcp/config/dhcp_settings.h"

namespace quilo {

// Server-mode handler: true when an answer was built in the packet buffer
// (its length in answerLength). Never answers with a DHCPNAK. The caller holds
// the DHCP lock.
bool handleDhcpRequest(int receivedPort, DhcpPacket& packet, size_t& answerLength, const DhcpSettings& settings,
                       const AnswerEnvironment& environment);
// The same with the published settings and the running program's environment.
bool handleDhcpRequest(int receivedPort, DhcpPacket& packet, size_t& answerLength);

// The static lease of a client when static leases are served, else none.
const StaticLease* FindStaticLease(const DhcpSettings& settings, const HardwareAddress& mac);

}  // namespace quilo
