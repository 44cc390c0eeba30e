#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace quilo {

// Where the proxyDHCP thread sends the answer to a request received on port
// 4011 (addresses and ports in network order):
//   ciaddr set        -> ciaddr, the request's source port
//   else giaddr set   -> giaddr, port 67
//   else broadcast    -> 255.255.255.255, port 68
//   else              -> yiaddr, port 68
// The packet must hold at least the BOOTP header (236 bytes).
sockaddr_in ProxyAnswerDestination(const uint8_t* packet, size_t length, uint16_t sourcePortNetworkOrder);

}  // namespace quilo
