/*
 * Collects the host's IPv4 interface addresses and hardware addresses by walking getifaddrs lists.
 * It watches address and link changes through a routing netlink socket. It also converts IPv4
 * addresses between network-order words and dotted text. Each getifaddrs list is freed before its
 * function returns.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstring>

namespace quilo {

std::vector<LocalInterfaceAddress> ListLocalAddresses(bool includeLoopback) {
    std::vector<LocalInterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        // Interfaces that are down are skipped, and loopback ones are kept only when
        // includeLoopback is set.
        if (!(it->ifa_flags & IFF_UP) || (!includeLoopback && (it->ifa_flags & IFF_LOOPBACK))) continue;
        LocalInterfaceAddress entry;
        entry.address = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        // An entry without a netmask keeps mask 0.
        if (it->ifa_netmask) entry.mask = reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
        entry.name = it->ifa_name ? it->ifa_name : "";
        // if_nametoindex returns 0 for an unknown name, so ifindex can stay 0.
        entry.ifindex = ::if_nametoindex(entry.name.c_str());
        result.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return result;
}

std::optional<std::array<uint8_t, 6>> InterfaceHardwareAddress(const std::string& name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::array<uint8_t, 6>> found;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        // Link-layer addresses appear as separate AF_PACKET entries. The first entry with this
        // name and a 6-byte address ends the loop through the !found test.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name) continue;
        if (name != it->ifa_name) continue;
        auto* ll = reinterpret_cast<sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen != 6) continue;
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), ll->sll_addr, 6);
        found = mac;
    }
    ::freeifaddrs(list);
    return found;
}

AddressChangeWatcher::AddressChangeWatcher()
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (!fd_) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to IPv4 address changes and link changes. A failed bind resets fd_, so valid()
    // reports false.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fd_.reset();
}

void AddressChangeWatcher::Drain() {
    char buffer[8192];
    // The non-blocking receive returns -1 once the queue is empty, which ends the loop. Without a
    // socket, nothing is read.
    while (fd_ && ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

// Formatted by hand: every answer's log lines format a few addresses, and
// inet_ntop costs several times more.
std::string DottedAddress(uint32_t networkOrder) {
    // The bytes of a network-order word lie in memory in address order, so bytes[0] is the first
    // octet.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&networkOrder);
    char text[INET_ADDRSTRLEN];
    char* at = text;
    for (int i = 0; i < 4; ++i) {
        unsigned value = bytes[i];
        // A leading digit is written only when it is needed, while inner zeros are kept: 105 gives
        // "105", 10 gives "10" and 7 gives "7".
        if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
        if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
        *at++ = static_cast<char>('0' + value % 10);
        if (i < 3) *at++ = '.';
    }
    return std::string(text, at);
}

std::optional<uint32_t> ParseDottedAddress(const std::string& text) {
    in_addr a{};
    // inet_pton takes only four dotted decimal parts, so "10.1" or a trailing space gives no
    // address.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return a.s_addr;
}

}  // namespace quilo
