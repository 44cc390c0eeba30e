#pragma once
#include <cstddef>
#include <cstdint>

#include "core/settings.h"
#include "dhcp/server/dhcp_packet.h"

namespace quilo {

// Entry of the DHCP record: the receive loop on the socket the starter bound
// to port 67, in server or proxyDHCP mode as the ServiceMask says.
void dhcpThread();

// Where an answer goes, worked out from the request before it is handled.
struct AnswerDestination {
    uint32_t address = 0;  // network order
    uint16_t port = 68;
};
AnswerDestination AnswerDestinationOf(const DhcpPacket& request);

// The filter chain in front of the handlers; true when the message goes on
// to a handler. proxyMode silences the drop lines that server mode logs.
bool AcceptDhcpMessage(DhcpPacket& packet, bool proxyMode);

// Sends a built answer: per-interface broadcasts when DHCP_LocalIP is empty
// and the destination is the broadcast address, else through the socket.
void SendDhcpAnswer(int socket, DhcpPacket& answer, size_t length, const AnswerDestination& destination,
                    bool proxyMode);
// The same under a snapshot the caller already holds for this datagram.
void SendDhcpAnswer(int socket, DhcpPacket& answer, size_t length, const AnswerDestination& destination,
                    const SettingsImage& image, bool proxyMode);

}  // namespace quilo
