/*
 * Holds the handler's shared state as function-local statics, each created on first use. It also
 * holds the operations that change the lease table under DhcpLock: loading the stored leases, a
 * console delete and a settings replacement.
 */
#include "dhcp/server/dhcp_server_state.h"

#include <arpa/inet.h>

#include "core/log.h"
#include "core/service_table.h"
#include "dhcp/lease/ping_probe.h"
#include "platform/net_interfaces.h"

namespace quilo {

// Recursive, so a thread that holds it may call functions that lock it again.
std::recursive_mutex& DhcpLock() {
    static std::recursive_mutex lock;
    return lock;
}

LeaseTable& Leases() {
    static LeaseTable table;
    return table;
}

SettingsLeaseStore& LeaseStoreInstance() {
    static SettingsLeaseStore store;
    return store;
}

std::atomic<int>& BinlCyclesRunning() {
    static std::atomic<int> cycles{0};
    return cycles;
}

DhcpNetworkProbes& NetworkProbes() {
    static DhcpNetworkProbes probes{AddressAnswersPing,
                                    [](uint32_t a) { return ResolveHardwareAddress(a); }};
    return probes;
}

bool LoadLeasesForSettings(const DhcpSettings& settings) {
    std::lock_guard lock(DhcpLock());
    LeaseTable& table = Leases();
    // The pool start is kept in host order; a negative pool size becomes 0.
    AddressPool pool{ntohl(settings.poolStart), settings.poolSize > 0 ? static_cast<uint32_t>(settings.poolSize) : 0};
    // The store stays detached while the table is cleared, configured and filled; it is then
    // attached and given the whole table in one RewriteAll.
    table.SetStore(nullptr);
    table.Clear();
    table.Configure(pool, settings.leaseTime != 0 ? settings.leaseTime : kDefaultLeaseMinutes);
    table.Adopt(LoadPersistedLeases(ReadLeaseKey, pool, &LeaseStoreInstance()));
    table.SetStore(&LeaseStoreInstance());
    LeaseStoreInstance().RewriteAll(table.byAddress(), 0);
    return true;
}

bool DeleteLeaseFromConsole(uint32_t address) {
    bool found = false;
    {
        std::lock_guard lock(DhcpLock());
        if (LeaseRecord* record = Leases().findLeaseByAddress(address).record) {
            Leases().freeLease(record);
            found = true;
        }
    }
    // The commit request and wake-up run after the lock is released, whether or not a lease was
    // found.
    LeaseCommits().RequestCommit();
    WakeService(kDhcp);
    return found;
}

void OnDhcpSettingsReplaced(const DhcpSettings* previous, const DhcpSettings& current) {
    std::lock_guard lock(DhcpLock());
    LeaseTable& table = Leases();
    uint32_t size = current.poolSize > 0 ? static_cast<uint32_t>(current.poolSize) : 0;
    // A new start address rebuilds the pool from the new settings; with the same start, a size
    // change goes through Resize before Configure.
    if (!previous || previous->poolStart != current.poolStart) {
        AddressPool pool{ntohl(current.poolStart), size};
        table.Configure(pool, current.leaseTime != 0 ? current.leaseTime : kDefaultLeaseMinutes);
        return;
    }
    if (previous->poolSize != current.poolSize) table.Resize(size);
    table.Configure({table.pool().first, size}, current.leaseTime != 0 ? current.leaseTime : kDefaultLeaseMinutes);
}

}  // namespace quilo
