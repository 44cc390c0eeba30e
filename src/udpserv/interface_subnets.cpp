#include "udpserv/interface_subnets.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace quilo {

std::vector<InterfaceSubnet> ListInterfaceSubnets() {
    std::vector<InterfaceSubnet> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
        InterfaceSubnet entry;
        entry.address = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if (it->ifa_netmask) entry.mask = reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
        result.push_back(entry);
    }
    ::freeifaddrs(list);
    return result;
}

std::optional<InterfaceSubnet> SubnetOf(uint32_t address, std::span<const InterfaceSubnet> interfaces) {
    for (const auto& subnet : interfaces)
        if (InSubnet(address, subnet)) return subnet;
    return std::nullopt;
}

}  // namespace quilo
