#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "dhcp/config/dhcp_settings.h"
#include "dhcp/lease/lease_persistence.h"
#include "dhcp/lease/lease_table.h"

namespace quilo {

// The DHCP lock: the lease table, the settings replacement and the proxy
// handler's shared state are touched only while it is held.
std::recursive_mutex& DhcpLock();
LeaseTable& Leases();
SettingsLeaseStore& LeaseStoreInstance();

// The lease part of the settings load (DhcpLoadContext::loadPersistedLeases):
// pool, lease time, stored records.
bool LoadLeasesForSettings(const DhcpSettings& settings);

// Console command 213: frees the lease of this address and wakes the thread.
bool DeleteLeaseFromConsole(uint32_t address);
// After the console replaced the settings: resize the table to the new pool.
void OnDhcpSettingsReplaced(const DhcpSettings* previous, const DhcpSettings& current);

// Running BINL preparation or maintenance cycles; while non-zero every DHCP
// request is dropped. The BINL add-on counts its cycles here.
std::atomic<int>& BinlCyclesRunning();

// Network look-ups of the handler; tests replace them.
struct DhcpNetworkProbes {
    AddressProbe addressInUse;  // ping test
    std::function<std::optional<HardwareAddress>(uint32_t)> resolveHardware;  // SendARP
};
DhcpNetworkProbes& NetworkProbes();

}  // namespace quilo
