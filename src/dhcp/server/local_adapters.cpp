/*
 * Answers whether a hardware address is local, and which local address or interface name fits a
 * client. The answer comes from a fresh walk of the interfaces, or from the copies of the
 * LocalAdapterCache that lives on the calling thread. Caches nest per thread through t_cache and
 * outer_. Each query first calls Refresh, which reads the lists again only after the watcher
 * reports a change or while they are stale.
 */
#include "dhcp/server/local_adapters.h"

#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <optional>

namespace quilo {
namespace {

thread_local LocalAdapterCache* t_cache = nullptr;

// The hardware addresses of every adapter; none when the list cannot be read.
std::optional<std::vector<HardwareAddress>> ReadAdapterMacs() {
    struct if_nameindex* names = ::if_nameindex();
    if (!names) return std::nullopt;
    std::vector<HardwareAddress> macs;
    // Stops at the zero-index terminator; interfaces whose hardware address cannot be read are
    // skipped, not treated as a failure.
    for (auto* entry = names; entry->if_index != 0 && entry->if_name; ++entry)
        if (auto own = InterfaceHardwareAddress(entry->if_name)) macs.push_back(*own);
    ::if_freenameindex(names);
    return macs;
}

uint32_t SelectFrom(const std::vector<LocalInterfaceAddress>& interfaces, uint32_t clientAddress) {
    if (interfaces.empty()) return 0;
    if (interfaces.size() == 1) return interfaces[0].address;
    for (const auto& local : interfaces)
        if (((local.address ^ clientAddress) & local.mask) == 0) return local.address;
    return interfaces[0].address;
}

std::string NameIn(const std::vector<LocalInterfaceAddress>& interfaces, uint32_t address) {
    for (const auto& local : interfaces)
        if (local.address == address) return local.name;
    return {};
}

}  // namespace

// Makes itself the thread's current cache, and the destructor restores the outer one, so nested
// caches must end in reverse order of construction.
LocalAdapterCache::LocalAdapterCache() : outer_(t_cache) { t_cache = this; }
LocalAdapterCache::~LocalAdapterCache() { t_cache = outer_; }

bool LocalAdapterCache::ChangeReported() {
    // Without a working watcher every call counts as a change, so the lists are read each time.
    if (!watcher_.valid()) return true;
    pollfd ready{watcher_.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    // Drained before the lists are read: a change after this point either
    // shows in them or leaves a new notification for the next call.
    watcher_.Drain();
    return true;
}

void LocalAdapterCache::Refresh() {
    if (ChangeReported()) stale_ = true;
    if (!stale_) return;
    addresses_ = ListLocalAddresses();
    auto macs = ReadAdapterMacs();
    macsReadable_ = macs.has_value();
    macs_ = macs ? std::move(*macs) : std::vector<HardwareAddress>{};
    // An unreadable list is not kept: the next call tries again.
    stale_ = !macsReadable_;
}

int isMACLocal(const HardwareAddress& mac) {
    if (!t_cache) {
        auto macs = ReadAdapterMacs();
        if (!macs) return -1;
        return std::find(macs->begin(), macs->end(), mac) != macs->end() ? 1 : 0;
    }
    t_cache->Refresh();
    if (!t_cache->macsReadable()) return -1;
    const auto& macs = t_cache->macs();
    return std::find(macs.begin(), macs.end(), mac) != macs.end() ? 1 : 0;
}

uint32_t selectServerAddress(uint32_t clientAddress) {
    if (!t_cache) return SelectFrom(ListLocalAddresses(), clientAddress);
    t_cache->Refresh();
    return SelectFrom(t_cache->addresses(), clientAddress);
}

std::string localInterfaceName(uint32_t address) {
    if (!t_cache) return NameIn(ListLocalAddresses(), address);
    t_cache->Refresh();
    return NameIn(t_cache->addresses(), address);
}

}  // namespace quilo
