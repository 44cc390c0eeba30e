#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dhcp/lease/address_pool.h"
#include "dhcp/lease/hardware_address.h"

namespace quilo {

// Lease start of an address another machine is known to use (10 June 2024
// 02:35:18 UTC); the address stays out of the pool for one lease time from then.
inline constexpr int64_t kHeldLeaseStart = 1717986918;

struct LeaseRecord {
    uint32_t address = 0;  // network order; 255.255.255.255 while being freed
    HardwareAddress mac{};
    int64_t offerTime = 0;   // seconds since 1970, 0 = none
    int64_t leaseStart = 0;  // seconds since 1970, 0 = not acknowledged
    uint32_t index = 0;      // position in the address index = persisted number
};

enum class LeaseField { Mac, Address, OfferTime, LeaseStart };

// Where the table mirrors itself (the settings file); absent = not persisted.
class LeaseStore {
public:
    virtual ~LeaseStore() = default;
    // The records from position `from` of the address index on moved or
    // changed; those before it are as last written.
    virtual void RewriteAll(const std::vector<LeaseRecord*>& byAddress, uint32_t from) = 0;
    virtual void WriteField(const LeaseRecord& record, LeaseField field) = 0;
};

// Whether an address answers on the network (the ping test); true = in use.
using AddressProbe = std::function<bool(uint32_t networkOrderAddress)>;

// One record per offered pool address, with an address index (sorted as host
// order numbers) and a hardware index (sorted bytewise); both hold the same
// records and never more than the pool size. Callers hold the DHCP lock.
class LeaseTable {
public:
    LeaseTable() = default;
    LeaseTable(const LeaseTable&) = delete;
    LeaseTable& operator=(const LeaseTable&) = delete;

    // Pool (host order) and lease time in minutes.
    void Configure(const AddressPool& pool, int32_t leaseMinutes);
    // A new pool size from the console: the count is cut to it.
    void Resize(uint32_t poolSize);
    void SetStore(LeaseStore* store) { store_ = store; }
    // Replaces the content with loaded records (already checked), sorted.
    void Adopt(std::vector<LeaseRecord> records);
    void Clear();

    const AddressPool& pool() const { return pool_; }
    int32_t leaseMinutes() const { return leaseMinutes_; }
    void SetLeaseMinutes(int32_t minutes) { leaseMinutes_ = minutes; }
    uint32_t count() const { return static_cast<uint32_t>(byAddress_.size()); }
    const std::vector<LeaseRecord*>& byAddress() const { return byAddressView_; }

    bool InPool(uint32_t networkOrder) const;
    bool IsExpired(const LeaseRecord& record, int64_t now) const;
    bool IsFree(const LeaseRecord& record, int64_t now) const;

    LeaseRecord* findLeaseByHardware(const HardwareAddress& mac) const;
    struct AddressLookup {
        LeaseRecord* record = nullptr;
        bool free = false;
    };
    AddressLookup findLeaseByAddress(uint32_t networkOrder) const;

    // requested: network order, 0 = none.
    LeaseRecord* allocateAddress(uint32_t requested, const HardwareAddress& mac);
    // kind: the DHCP message type served (0 = BOOTP); only a DISCOVER pings, and
    // never for the address the same client already holds.
    LeaseRecord* allocateWithPing(int kind, uint32_t requested, const HardwareAddress& mac, bool pingOn,
                                  const AddressProbe& probe);
    LeaseRecord* assignLease(LeaseRecord* record, uint32_t address, const HardwareAddress& mac);
    void freeLease(LeaseRecord* record);

    void markOffered(LeaseRecord* record);
    void markAcknowledged(LeaseRecord* record);
    void setLeaseStart(LeaseRecord* record, int64_t value);
    void clearTimes(LeaseRecord* record);

    // The address another machine answers for: allocated to that machine and
    // held for one lease time.
    void recordAddressInUse(uint32_t address, const HardwareAddress& owner);
    // RELEASE from this client; false when it owns no record.
    bool releaseLease(const HardwareAddress& mac);

private:
    void Resort();
    // Index maintenance for one record, so that a change costs a search and a
    // shift rather than two sorts of the whole table.
    uint32_t Insert(std::unique_ptr<LeaseRecord> record);
    std::unique_ptr<LeaseRecord> Remove(LeaseRecord* record);
    void Renumber(uint32_t from);
    void Rewrite(uint32_t from);
    void WriteField(const LeaseRecord& record, LeaseField field);
    uint32_t NewAddressCandidate() const;

    AddressPool pool_;
    int32_t leaseMinutes_ = 2880;
    LeaseStore* store_ = nullptr;
    std::vector<std::unique_ptr<LeaseRecord>> byAddress_;  // owns the records
    std::vector<LeaseRecord*> byAddressView_;
    std::vector<LeaseRecord*> byHardware_;
};

}  // namespace quilo
