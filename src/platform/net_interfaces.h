#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo {

// One IPv4 address of an interface that is up.
struct LocalInterfaceAddress {
    uint32_t address = 0;  // network byte order
    uint32_t mask = 0;     // network byte order
    unsigned ifindex = 0;
    std::string name;
};

// The host's own IPv4 addresses in interface order. Resolving the host name
// would give whatever the hosts file says (often 127.0.1.1), so the list comes
// from the interfaces themselves.
// Loopback addresses are left out unless asked for.
std::vector<LocalInterfaceAddress> ListLocalAddresses(bool includeLoopback = false);

// Hardware (MAC) address of an interface, if it has one of 6 bytes.
std::optional<std::array<uint8_t, 6>> InterfaceHardwareAddress(const std::string& name);

// Notification of changes to the host's addresses and links: a netlink socket
// whose descriptor turns readable on a change.
class AddressChangeWatcher {
public:
    AddressChangeWatcher();
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Reads and discards pending notifications.
    void Drain();

private:
    UniqueFd fd_;
};

// Dotted text of an address in network byte order.
std::string DottedAddress(uint32_t networkOrder);
// Parses a dotted IPv4 address into network byte order.
std::optional<uint32_t> ParseDottedAddress(const std::string& text);

}  // namespace quilo
