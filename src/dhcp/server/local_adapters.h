#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dhcp/lease/hardware_address.h"
#include "platform/net_interfaces.h"

namespace quilo {

// 1 when the hardware address belongs to one of this host's adapters, 0 when
// not, negative when the adapter list cannot be read.
int isMACLocal(const HardwareAddress& mac);

// The local interface address (network order) whose subnet holds the client
// address; the only one when there is one; else the first; 0 when none.
uint32_t selectServerAddress(uint32_t clientAddress);

// Name of the interface holding the local address; empty when none does.
std::string localInterfaceName(uint32_t address);

// While one is alive, the functions above answer on its thread from a copy of
// the adapter list that is read again only after the kernel reports an address
// or link change. Reading the list costs a walk of every interface, which a
// thread serving thousands of requests a second cannot pay per request. The
// copy belongs to the thread because it reflects that thread's network
// namespace.
class LocalAdapterCache {
public:
    LocalAdapterCache();
    ~LocalAdapterCache();
    LocalAdapterCache(const LocalAdapterCache&) = delete;
    LocalAdapterCache& operator=(const LocalAdapterCache&) = delete;

    // Re-reads the lists when a change was reported (or when changes cannot
    // be watched); then the lists are current.
    void Refresh();
    const std::vector<LocalInterfaceAddress>& addresses() const { return addresses_; }
    // Empty with macsReadable() false when the adapter list could not be read.
    const std::vector<HardwareAddress>& macs() const { return macs_; }
    bool macsReadable() const { return macsReadable_; }

private:
    bool ChangeReported();

    AddressChangeWatcher watcher_;
    LocalAdapterCache* outer_ = nullptr;
    bool stale_ = true;
    std::vector<LocalInterfaceAddress> addresses_;
    std::vector<HardwareAddress> macs_;
    bool macsReadable_ = false;
};

}  // namespace quilo
