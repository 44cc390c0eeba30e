/*
 * Keeps one record per handed-out pool address, owned by byAddress_ and listed twice:
 * byAddressView_ in numeric address order and byHardware_ by hardware address, then address.
 * Allocation tries the client's own record first, then the requested address, then a fresh address
 * from NewAddressCandidate, and last reuses a stale unacknowledged or expired record. Each change
 * that moves a record goes through Remove and Insert, which keep both lists sorted and each
 * record's index equal to its position. Rewrite then hands the store every record from the lowest
 * moved position on, while time-only changes go to the store one field at a time.
 */
#include "dhcp/lease/lease_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <unordered_set>

#include "core/log.h"
#include "dhcp/lease/dhcp_clock.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

// Offers not acknowledged within this many seconds may go to another client
// once the pool is full.
constexpr int64_t kOfferReuseSeconds = 120;

// Compares in host order so addresses sort numerically, which comparing network-order values as
// integers would not give on a little-endian host.
bool AddressLess(const LeaseRecord* a, const LeaseRecord* b) { return ntohl(a->address) < ntohl(b->address); }
bool HardwareLess(const LeaseRecord* a, const LeaseRecord* b) { return a->mac < b->mac; }
// The order a stable sort by hardware address of the address index gives.
bool HardwareThenAddressLess(const LeaseRecord* a, const LeaseRecord* b) {
    return a->mac != b->mac ? a->mac < b->mac : AddressLess(a, b);
}

}  // namespace

void LeaseTable::Configure(const AddressPool& pool, int32_t leaseMinutes) {
    pool_ = pool;
    leaseMinutes_ = leaseMinutes;
    // The pool is stored first, so Resize sees the new size; a larger pool leaves the records
    // untouched.
    Resize(pool.size);
}

void LeaseTable::Resize(uint32_t poolSize) {
    pool_.size = poolSize;
    // Only a shrink below the current record count does anything. byAddress_ is in address order,
    // so the highest-address records are dropped, and Resort rebuilds both views without them.
    if (byAddress_.size() <= poolSize) return;
    byAddress_.resize(poolSize);
    Resort();
}

void LeaseTable::Adopt(std::vector<LeaseRecord> records) {
    byAddress_.clear();
    for (auto& record : records) {
        // Records past the pool size are dropped in the order given, before sorting, so which ones
        // survive depends on the input order.
        if (byAddress_.size() >= pool_.size) break;
        byAddress_.push_back(std::make_unique<LeaseRecord>(record));
    }
    Resort();
}

void LeaseTable::Clear() {
    byAddress_.clear();
    byAddressView_.clear();
    byHardware_.clear();
}

// The stable sort by hardware address of a list already in address order leaves equal hardware
// addresses in address order. That is the order HardwareThenAddressLess gives, so Insert's binary
// search stays valid afterwards.
void LeaseTable::Resort() {
    std::stable_sort(byAddress_.begin(), byAddress_.end(),
                     [](const auto& a, const auto& b) { return AddressLess(a.get(), b.get()); });
    byAddressView_.clear();
    for (auto& record : byAddress_) byAddressView_.push_back(record.get());
    // Each record's index is its position in the address index, which Remove's fast path relies
    // on.
    for (uint32_t i = 0; i < byAddressView_.size(); ++i) byAddressView_[i]->index = i;
    byHardware_ = byAddressView_;
    std::stable_sort(byHardware_.begin(), byHardware_.end(), HardwareLess);
}

uint32_t LeaseTable::Insert(std::unique_ptr<LeaseRecord> record) {
    LeaseRecord* raw = record.get();
    // upper_bound places the new record after any with the same address. The same position is used
    // in the owning vector, so both vectors stay aligned element by element.
    auto at = std::upper_bound(byAddressView_.begin(), byAddressView_.end(), raw, AddressLess);
    const auto position = at - byAddressView_.begin();
    byAddressView_.insert(at, raw);
    byAddress_.insert(byAddress_.begin() + position, std::move(record));
    // The address is the tie-breaker, so one client's records stay in address order, matching
    // Resort.
    byHardware_.insert(std::upper_bound(byHardware_.begin(), byHardware_.end(), raw, HardwareThenAddressLess), raw);
    // Every record from the insertion point on has moved up one place and gets its new index. The
    // returned position tells assignLease where rewriting must start.
    Renumber(static_cast<uint32_t>(position));
    return static_cast<uint32_t>(position);
}

std::unique_ptr<LeaseRecord> LeaseTable::Remove(LeaseRecord* record) {
    // Trusts the stored index when the view still holds this record there, else falls back to a
    // linear search. A record not in the table yields nullptr and changes nothing.
    auto at = record->index < byAddressView_.size() && byAddressView_[record->index] == record
                  ? byAddressView_.begin() + record->index
                  : std::find(byAddressView_.begin(), byAddressView_.end(), record);
    if (at == byAddressView_.end()) return nullptr;
    const auto position = at - byAddressView_.begin();
    byAddressView_.erase(at);
    std::unique_ptr<LeaseRecord> owned = std::move(byAddress_[static_cast<size_t>(position)]);
    byAddress_.erase(byAddress_.begin() + position);
    // Narrows to the records with this hardware address, then finds this exact pointer among them,
    // since one client can own several records.
    auto [first, last] = std::equal_range(byHardware_.begin(), byHardware_.end(), record, HardwareLess);
    auto mine = std::find(first, last, record);
    if (mine != last) byHardware_.erase(mine);
    Renumber(static_cast<uint32_t>(position));
    return owned;
}

void LeaseTable::Renumber(uint32_t from) {
    for (uint32_t i = from; i < byAddressView_.size(); ++i) byAddressView_[i]->index = i;
}

void LeaseTable::Rewrite(uint32_t from) {
    if (store_) store_->RewriteAll(byAddressView_, from);
}

void LeaseTable::WriteField(const LeaseRecord& record, LeaseField field) {
    if (store_) store_->WriteField(record, field);
}

bool LeaseTable::InPool(uint32_t networkOrder) const { return pool_.Contains(ntohl(networkOrder)); }

bool LeaseTable::IsExpired(const LeaseRecord& record, int64_t now) const {
    // Expiry is strictly after the lease time. With the default 2880 minutes, a lease started at
    // 1000 is still current at 173800 and expired from 173801. A lease start of 0 never expires.
    return record.leaseStart != 0 && record.leaseStart + int64_t{leaseMinutes_} * 60 < now;
}

bool LeaseTable::IsFree(const LeaseRecord& record, int64_t now) const {
    return record.leaseStart == 0 || IsExpired(record, now);
}

LeaseRecord* LeaseTable::findLeaseByHardware(const HardwareAddress& mac) const {
    auto it = std::lower_bound(byHardware_.begin(), byHardware_.end(), mac,
                               [](const LeaseRecord* r, const HardwareAddress& m) { return r->mac < m; });
    // lower_bound reaches this client's lowest-address record, because the hardware index breaks
    // ties by address.
    if (it == byHardware_.end() || (*it)->mac != mac) return nullptr;
    return *it;
}

LeaseTable::AddressLookup LeaseTable::findLeaseByAddress(uint32_t networkOrder) const {
    uint32_t key = ntohl(networkOrder);
    auto it = std::lower_bound(byAddressView_.begin(), byAddressView_.end(), key,
                               [](const LeaseRecord* r, uint32_t k) { return ntohl(r->address) < k; });
    // The search compares host order to match the sort, and the equality test on the network-order
    // value confirms an exact hit. The free flag is taken at the current DHCP clock.
    if (it == byAddressView_.end() || (*it)->address != networkOrder) return {};
    return {*it, IsFree(**it, DhcpNow())};
}

// The first address of the pool, or the successor of the last record before
// the first gap in the address index. Records off the successor chain (an
// address a client asked for across a .255 boundary) could make that
// candidate one a record already holds; the chain is then followed on to the
// first address nobody holds, so that no address is ever leased twice.
uint32_t LeaseTable::NewAddressCandidate() const {
    const auto& index = byAddressView_;
    uint32_t candidate = pool_.first;
    // The chain is scanned only when the lowest record sits on the first pool address; otherwise
    // that first address is the candidate. For example, with records .10, .11 and .13 where .10 is
    // first in the pool and each successor is the next number, the expected address after .11 is
    // .12, but .13 stands there, so .12 is chosen.
    if (!index.empty() && ntohl(index[0]->address) == pool_.first) {
        candidate = nextPoolAddress(ntohl(index.back()->address));
        for (size_t i = 1; i < index.size(); ++i) {
            uint32_t expected = nextPoolAddress(ntohl(index[i - 1]->address));
            if (ntohl(index[i]->address) != expected) {
                candidate = expected;
                break;
            }
        }
    }
    // The walk is bounded, so it ends even when every address it reaches is held; 0 means no
    // unheld address was found.
    for (uint32_t step = 0; step <= pool_.size + 2 * count() + 2; ++step) {
        if (!findLeaseByAddress(htonl(candidate)).record) return candidate;
        candidate = nextPoolAddress(candidate);
    }
    return 0;
}

LeaseRecord* LeaseTable::allocateAddress(uint32_t requested, const HardwareAddress& mac) {
    const bool usable = requested != 0 && InPool(requested);
    // A client with a record keeps it when it asks for nothing usable or for that same address;
    // only its offer time is refreshed.
    if (LeaseRecord* own = findLeaseByHardware(mac)) {
        if (!usable || requested == own->address) {
            markOffered(own);
            LogLine(kLogPacket, "DHCP Inf: Reply with previously allocated : %s", DottedAddress(own->address).c_str());
            return own;
        }
        // Asking for a different usable address drops the old record first, so the client never
        // holds two.
        freeLease(own);
    }
    if (usable) {
        auto held = findLeaseByAddress(requested);
        // A new record only while the pool has room: a pool crossing .255 can
        // leave in-pool addresses unheld while the table is full.
        if (!held.record && count() < pool_.size) {
            LeaseRecord* record = assignLease(nullptr, requested, mac);
            LogLine(kLogPacket, "DHCP Inf: Reply with requested address : %s", DottedAddress(requested).c_str());
            return record;
        }
        // A held address goes to this client only when its holder's lease is free or the holder is
        // this same client.
        if (held.record && (held.free || held.record->mac == mac)) {
            LeaseRecord* record = assignLease(held.record, requested, mac);
            LogLine(kLogRoutine, "DHCP Inf: Request for %s granted", DottedAddress(requested).c_str());
            return record;
        }
    }
    // Reached when the request was absent, outside the pool, or held by another client's active
    // lease.
    if (count() < pool_.size) {
        if (uint32_t candidate = NewAddressCandidate()) {
            LeaseRecord* record = assignLease(nullptr, htonl(candidate), mac);
            LogLine(kLogPacket, "DHCP Inf: Reply with new : %s", DottedAddress(record->address).c_str());
            return record;
        }
    }
    const int64_t now = DhcpNow();
    for (LeaseRecord* record : byAddressView_) {
        // Scans in address order for the first free record whose offer is older than
        // kOfferReuseSeconds. A released record has offer time 0, so it qualifies at once, and it
        // moves to this client at the same address.
        if (record->offerTime + kOfferReuseSeconds < now && IsFree(*record, now)) {
            uint32_t address = record->address;
            record = assignLease(record, address, mac);
            LogLine(kLogPacket, "DHCP Inf: Reply with reuse : %s", DottedAddress(address).c_str());
            return record;
        }
    }
    return nullptr;
}

LeaseRecord* LeaseTable::allocateWithPing(int kind, uint32_t requested, const HardwareAddress& mac, bool pingOn,
                                          const AddressProbe& probe) {
    const LeaseRecord* own = findLeaseByHardware(mac);
    // Read before allocateAddress, which may free the client's old record.
    const uint32_t ownAddress = own ? own->address : 0;
    LeaseRecord* record = allocateAddress(requested, mac);
    if (!pingOn || kind != 1 || !probe) return record;
    // The address this client already holds is answered by the client itself
    // (a PXE ROM that handed over to its boot program keeps it up): probing it
    // would only wait out the echo requests, and it goes to no one new.
    if (record && ownAddress != 0 && record->address == ownAddress) return record;
    // Each round holds one more pool address, so the loop ends.
    while (record && probe(record->address)) {
        uint32_t address = record->address;
        LogLine(kLogDetail, "DHCP Inf: Suppress pingable address %s", DottedAddress(address).c_str());
        // The pingable address goes to the placeholder owner and is acknowledged, so it is not
        // free for a lease time and the next allocateAddress passes it over.
        record = assignLease(record, address, kPingPlaceholderOwner);
        markAcknowledged(record);
        record = allocateAddress(requested, mac);
    }
    return record;
}

LeaseRecord* LeaseTable::assignLease(LeaseRecord* record, uint32_t address, const HardwareAddress& mac) {
    std::unique_ptr<LeaseRecord> owned = record ? Remove(record) : std::make_unique<LeaseRecord>();
    if (!owned) return nullptr;
    // For a moved record, rewriting starts at the lower of its old position (clamped to the shrunk
    // list) and its new one, so every shifted record is rewritten. A new record starts at
    // UINT32_MAX, so only its insert position counts.
    uint32_t from = record ? std::min(owned->index, static_cast<uint32_t>(byAddressView_.size())) : UINT32_MAX;
    record = owned.get();
    record->address = address;
    record->offerTime = DhcpNow();
    // Reassigning leaves the record offered but not acknowledged.
    record->leaseStart = 0;
    record->mac = mac;
    from = std::min(from, Insert(std::move(owned)));
    Rewrite(from);
    return record;
}

void LeaseTable::freeLease(LeaseRecord* record) {
    if (!record) return;
    LogLine(kLogRoutine, "DHCP Inf: Freeing lease %s owned by MAC %s", DottedAddress(record->address).c_str(),
            formatHardwareAddress(record->mac).c_str());
    // The index is read first because the pointer Remove returns is discarded at the end of the
    // test, which destroys the record. Records from that position on have moved down one; the
    // position is clamped when the last record went.
    const uint32_t from = record->index;
    if (!Remove(record)) return;
    Rewrite(std::min(from, count()));
}

void LeaseTable::markOffered(LeaseRecord* record) {
    record->offerTime = DhcpNow();
    WriteField(*record, LeaseField::OfferTime);
}

void LeaseTable::markAcknowledged(LeaseRecord* record) { setLeaseStart(record, DhcpNow()); }

void LeaseTable::setLeaseStart(LeaseRecord* record, int64_t value) {
    record->leaseStart = value;
    WriteField(*record, LeaseField::LeaseStart);
}

void LeaseTable::clearTimes(LeaseRecord* record) {
    record->offerTime = 0;
    record->leaseStart = 0;
    WriteField(*record, LeaseField::OfferTime);
    WriteField(*record, LeaseField::LeaseStart);
}

void LeaseTable::recordAddressInUse(uint32_t address, const HardwareAddress& owner) {
    LeaseRecord* record = allocateAddress(address, owner);
    if (!record) return;
    // An existing offer time is kept; only a record without one gets the current time.
    if (record->offerTime == 0) markOffered(record);
    // A nonzero lease start marks the record acknowledged, so IsFree treats it as taken until
    // IsExpired, measuring from this value, says otherwise.
    setLeaseStart(record, kHeldLeaseStart);
    LogLine(kLogRoutine, "DHCP Inf: Added lease for existing address %s", DottedAddress(record->address).c_str());
}

bool LeaseTable::releaseLease(const HardwareAddress& mac) {
    LeaseRecord* record = findLeaseByHardware(mac);
    if (!record) return false;
    // Record and address stay with the client, so a later request finds them again by hardware
    // address. The cleared times make the record free, and its zero offer time lets the reuse scan
    // give it to another client.
    clearTimes(record);
    LogLine(kLogRoutine, "DHCP Inf: Lease %s released", formatHardwareAddress(mac).c_str());
    return true;
}

}  // namespace quilo
