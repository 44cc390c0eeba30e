#pragma once

namespace quilo {

// Entry of the PDHCP record: serves PXE requests on the socket the starter
// bound to port 4011, after offering each datagram to the BINL add-on.
void proxyThread();

}  // namespace quilo
