/*
 * Picks the socket address for a proxyDHCP answer by reading ciaddr, giaddr, the flags byte and
 * yiaddr straight from the raw request bytes, in that order of precedence.
 */
#include "dhcp/server/proxy_destination.h"

#include <arpa/inet.h>

#include <cstring>

#include "dhcp/server/dhcp_packet.h"

namespace quilo {
namespace {

// memcpy avoids an unaligned load; the bytes stay in packet order, which is network order, so the
// value goes into s_addr unconverted.
uint32_t AddressAt(const uint8_t* packet, size_t offset) {
    uint32_t value;
    std::memcpy(&value, packet + offset, sizeof value);
    return value;
}

}  // namespace

sockaddr_in ProxyAnswerDestination(const uint8_t* packet, size_t length, uint16_t sourcePortNetworkOrder) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Every field read below lies before chaddr, so a shorter packet cannot supply them and gets
    // the broadcast fallback.
    if (length < bootp::kChaddr) {
        to.sin_addr.s_addr = INADDR_BROADCAST;
        to.sin_port = htons(68);
        return to;
    }
    const uint32_t ciaddr = AddressAt(packet, bootp::kCiaddr);
    const uint32_t giaddr = AddressAt(packet, bootp::kGiaddr);
    // A client that already has an address is answered at its own source port, whatever port that
    // was.
    if (ciaddr != 0) {
        to.sin_addr.s_addr = ciaddr;
        to.sin_port = sourcePortNetworkOrder;
    } else if (giaddr != 0) {
        to.sin_addr.s_addr = giaddr;
        to.sin_port = htons(67);
    } else if ((packet[bootp::kFlags] & 0x80) != 0) {
        to.sin_addr.s_addr = INADDR_BROADCAST;
        to.sin_port = htons(68);
    } else {
        to.sin_addr.s_addr = AddressAt(packet, bootp::kYiaddr);
        to.sin_port = htons(68);
    }
    return to;
}

}  // namespace quilo
