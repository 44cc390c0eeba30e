#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quilo {

// One IPv4 address of a local interface with its mask, network order.
struct InterfaceSubnet {
    uint32_t address = 0;
    uint32_t mask = 0;
};

// Every IPv4 address of the interfaces that are up, loopback included: a
// client on this host asks from 127.0.0.1 and belongs to the loopback subnet.
std::vector<InterfaceSubnet> ListInterfaceSubnets();

// The first interface whose subnet holds the address.
std::optional<InterfaceSubnet> SubnetOf(uint32_t address, std::span<const InterfaceSubnet> interfaces);

inline bool InSubnet(uint32_t address, const InterfaceSubnet& subnet) {
    return (address & subnet.mask) == (subnet.address & subnet.mask);
}

}  // namespace quilo
