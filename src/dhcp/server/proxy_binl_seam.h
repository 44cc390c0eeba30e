#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace quilo {

// The BINL add-on's request handler: given a datagram received on port 4011
// (possibly empty) and its sender, it returns true when the datagram is a
// BINL message, which it then answers itself; false hands it back to the
// proxyDHCP service.
using BinlDatagramHandler = bool (*)(const uint8_t* data, size_t length, const sockaddr_in& sender);

// Installed by the BINL add-on when it is built into the program.
void SetBinlDatagramHandler(BinlDatagramHandler handler);

// Offers the datagram to the installed handler; without one nothing is taken.
bool OfferDatagramToBinl(const uint8_t* data, size_t length, const sockaddr_in& sender);

}  // namespace quilo
