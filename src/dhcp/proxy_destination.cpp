/*
 * Chooses where the answer to a proxied DHCP packet goes, from the client address, relay address
 * and broadcast flag of the received header.
 */
#include "dhcp/proxy_destination.h"

#include <arpa/inet.h>

#include <cstring>

namespace quilo {
namespace {

constexpr size_t kFlagsOffset = 10;
constexpr size_t kCiaddrOffset = 12;
constexpr size_t kYiaddrOffset = 16;
constexpr size_t kGiaddrOffset = 24;
constexpr size_t kHeaderEnd = 28;

uint32_t AddressAt(const uint8_t* packet, size_t offset) {
    uint32_t value;
    std::memcpy(&value, packet + offset, sizeof value);
    return value;
}

}  // namespace

sockaddr_in ProxyAnswerDestination(const uint8_t* packet, size_t length, uint16_t sourcePortNetworkOrder) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // A packet too short to hold the address fields is answered by broadcast to the client port.
    if (length < kHeaderEnd) {
        to.sin_addr.s_addr = INADDR_BROADCAST;
        to.sin_port = htons(68);
        return to;
    }
    const uint32_t ciaddr = AddressAt(packet, kCiaddrOffset);
    const uint32_t giaddr = AddressAt(packet, kGiaddrOffset);
    const bool broadcast = (packet[kFlagsOffset] & 0x80) != 0;
    // Order of choice: a client that already has an address gets unicast at its own source port;
    // then a relay agent on port 67; then broadcast when the flag's high bit is set; else the
    // offered address.
    if (ciaddr != 0) {
        to.sin_addr.s_addr = ciaddr;
        to.sin_port = sourcePortNetworkOrder;
    } else if (giaddr != 0) {
        to.sin_addr.s_addr = giaddr;
        to.sin_port = htons(67);
    } else if (broadcast) {
        to.sin_addr.s_addr = INADDR_BROADCAST;
        to.sin_port = htons(68);
    } else {
        to.sin_addr.s_addr = AddressAt(packet, kYiaddrOffset);
        to.sin_port = htons(68);
    }
    return to;
}

}  // namespace quilo
