#pragma once
#include <string>

#include "platform/unique_fd.h"

namespace quilo {

// Opens and binds the socket of a service record: the configured port (or the
// default when it is 0) on the local address when one is set. DHCP sockets
// share their port and, bound to an address, are tied to its interface. A
// failure is reported to the user and gives an empty descriptor.
UniqueFd BindServiceSocket(const char* serviceName, const char* recordName, int socketKind, int configuredPort,
                           int defaultPort, const std::string& localAddress);

}  // namespace quilo
