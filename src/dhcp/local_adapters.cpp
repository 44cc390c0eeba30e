/*
 * Answers two questions about this host's network adapters: whether a hardware address belongs to
 * one of them, and which local address should serve a given client.
 */
#include "dhcp/local_adapters.h"

#include <net/if.h>

#include "platform/net_interfaces.h"

namespace quilo {

int isMACLocal(const HardwareAddress& mac) {
    struct if_nameindex* names = ::if_nameindex();
    if (!names) return -1;
    int found = 0;
    for (auto* entry = names; entry->if_index != 0 && entry->if_name; ++entry) {
        auto own = InterfaceHardwareAddress(entry->if_name);
        if (own && *own == mac) {
            found = 1;
            break;
        }
    }
    ::if_freenameindex(names);
    return found;
}

uint32_t selectServerAddress(uint32_t clientAddress) {
    auto interfaces = ListLocalAddresses();
    if (interfaces.empty()) return 0;
    if (interfaces.size() == 1) return interfaces[0].address;
    for (const auto& local : interfaces)
        if (((local.address ^ clientAddress) & local.mask) == 0) return local.address;
    return interfaces[0].address;
}

}  // namespace quilo
