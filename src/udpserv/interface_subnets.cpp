/*
 * Builds the list of local interface subnets and finds the one holding an address, searching the
 * list in order.
 */
#include "udpserv/interface_subnets.h"

#include "platform/net_interfaces.h"

namespace quilo {

std::vector<InterfaceSubnet> ListInterfaceSubnets() {
    std::vector<InterfaceSubnet> result;
    for (const auto& entry : ListLocalAddresses(true)) result.push_back({entry.address, entry.mask});
    return result;
}

std::optional<InterfaceSubnet> SubnetOf(uint32_t address, std::span<const InterfaceSubnet> interfaces) {
    // With overlapping subnets the earliest listed entry wins; an empty list yields none.
    for (const auto& subnet : interfaces)
        if (InSubnet(address, subnet)) return subnet;
    return std::nullopt;
}

}  // namespace quilo
