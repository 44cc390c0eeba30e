#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/settings_commit.h"
#include "dhcp/config/dhcp_settings.h"
#include "dhcp/lease/lease_table.h"

namespace quilo {

// Settings-store layout of the lease table, section "DHCP" (key path
// "SOFTWARE\QUILO\DHCP"), one string key per value:
//
// | Key                                  | Value                              |
// |--------------------------------------|------------------------------------|
// | DHCP_Lease_NumLeases                 | record count (number)              |
// | DHCP_Lease_<n>DHCP_MAC               | "00:1A:2B:3C:4D:5E"                |
// | DHCP_Lease_<n>DHCP_IP                | "192.168.20.100"                   |
// | DHCP_Lease_<n>DHCP_InitialOfferTime  | local time "MM/DD/YYYY/hh:mm:ss"   |
// | DHCP_Lease_<n>DHCP_LeaseStartTime    | local time "MM/DD/YYYY/hh:mm:ss"   |
//
// n is the record's position in the address index, from 0.

std::string LeaseKeyName(uint32_t number, const char* field);
// "%02d/%02d/%04d/%02d:%02d:%02d" in local time; empty when it cannot convert.
std::string FormatLeaseTime(int64_t seconds);
// Reads "%d/%d/%d/%d:%d:%d" as local time; 0 when it does not convert.
int64_t ParseLeaseTime(const std::string& text);
std::string FormatStoredMac(const HardwareAddress& mac);

// Mirrors the lease table into the settings store while DHCP_PersistantLeases
// is on. Each changed key is put into LeaseCommits(); a value equal to the one
// last put (or read at load) is not put again, so rewriting a table of many
// records after one more offer costs a handful of keys, not all of them.
class SettingsLeaseStore : public LeaseStore {
public:
    // key, value, whether the value is a number.
    using Writer = std::function<void(const std::string& key, const std::string& value, bool number)>;
    SettingsLeaseStore();
    explicit SettingsLeaseStore(Writer writer);

    void RewriteAll(const std::vector<LeaseRecord*>& byAddress, uint32_t from) override;
    void WriteField(const LeaseRecord& record, LeaseField field) override;
    // What the store holds for a key, as read at load.
    void Remember(const std::string& key, const std::string& value) { written_[key] = value; }

private:
    void Put(const std::string& key, const std::string& value, bool number);
    Writer writer_;
    std::unordered_map<std::string, std::string> written_;
};

// The lease keys waiting for the settings file. The DHCP thread sends a
// DHCPACK only once the keys put before it are in the file.
SettingsCommitQueue& LeaseCommits();
// The writer used by the service: puts the key into LeaseCommits().
void PutLeaseKey(const std::string& key, const std::string& value, bool number);

// Reads the stored table for this pool: keeps records inside the pool with an
// owner and an address not already kept, cuts a count above the pool size
// (with the "pool size is too small" message). reader returns "" for a
// missing key. Every value read is remembered in the store when one is given.
using LeaseKeyReader = std::function<std::string(const std::string& key)>;
std::vector<LeaseRecord> LoadPersistedLeases(const LeaseKeyReader& reader, const AddressPool& pool,
                                             SettingsLeaseStore* store);
// Reader over the settings file.
std::string ReadLeaseKey(const std::string& key);

}  // namespace quilo
