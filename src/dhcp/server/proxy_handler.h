#pragma once
#include <cstddef>

#include "dhcp/server/dhcp_packet.h"
#include "dhcp/config/dhcp_settings.h"
#include "dhcp/server/proxy_answer.h"

namespace quilo {

// The proxyDHCP handler: a PXE DISCOVER received on port 67 gets an OFFER
// without an address, a PXE REQUEST on port 4011 with ciaddr set gets the ACK
// with the boot file of its architecture; everything else gets nothing.
// Returns true when an answer was built in the packet buffer (its length in
// answerLength). The caller holds the DHCP lock.
bool handleProxyRequest(int receivedPort, DhcpPacket& packet, size_t& answerLength, const DhcpSettings& settings,
                        const ProxyEnvironment& environment);
// The same with the published settings and the running program's environment.
bool handleProxyRequest(int receivedPort, DhcpPacket& packet, size_t& answerLength);

}  // namespace quilo
