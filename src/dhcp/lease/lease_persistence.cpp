/*
 * Keeps the lease table in the settings store as one count key plus four string keys per record,
 * and reads it back at start. SettingsLeaseStore writes through a Writer, by default PutLeaseKey,
 * which queues keys into LeaseCommits(); its cache of values last put or read drops unchanged
 * keys. LoadPersistedLeases passes every value it reads to Remember, so the first rewrite after a
 * load does not put again what the file already holds. Times are stored as local-time text,
 * converted with localtime_r and mktime.
 */
#include "dhcp/lease/lease_persistence.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

constexpr const char* kNumLeasesKey = "DHCP_Lease_NumLeases";
constexpr const char* kMacField = "DHCP_MAC";
constexpr const char* kIpField = "DHCP_IP";
constexpr const char* kOfferField = "DHCP_InitialOfferTime";
constexpr const char* kStartField = "DHCP_LeaseStartTime";

// The setting is read on every call, so switching it off stops further writes at once.
bool PersistenceOn() { return CurrentSettings()->DHCP_PersistantLeases != 0; }

}  // namespace

std::string LeaseKeyName(uint32_t number, const char* field) {
    char name[80];
    // Example: number 3 with kIpField gives "DHCP_Lease_3DHCP_IP"; the number is not zero-padded.
    std::snprintf(name, sizeof name, "%s%u%s", "DHCP_Lease_", number, field);
    return name;
}

std::string FormatLeaseTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (!::localtime_r(&t, &local)) return {};
    char text[64];
    // tm_mon counts from 0 and tm_year from 1900, hence the +1 and the +1900.
    std::snprintf(text, sizeof text, "%02d/%02d/%04d/%02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

int64_t ParseLeaseTime(const std::string& text) {
    int month, day, year, hour, minute, second;
    // Fewer than six numbers, or a year outside 1900 to 9999, gives 0.
    if (std::sscanf(text.c_str(), "%d/%d/%d/%d:%d:%d", &month, &day, &year, &hour, &minute, &second) != 6) return 0;
    if (year < 1900 || year > 9999) return 0;
    struct tm local {};
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_year = year - 1900;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies, so the text reads back as the local
    // time FormatLeaseTime wrote.
    local.tm_isdst = -1;
    time_t t = ::mktime(&local);
    return t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

std::string FormatStoredMac(const HardwareAddress& mac) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        // For the last byte, %c writes a zero, so += part appends only its two hex digits:
        // "0A:1B:...:5E".
        std::snprintf(part, sizeof part, "%02X%c", mac[i], i + 1 < mac.size() ? ':' : '\0');
        text += part;
    }
    return text;
}

SettingsLeaseStore::SettingsLeaseStore() : writer_(PutLeaseKey) {}
SettingsLeaseStore::SettingsLeaseStore(Writer writer) : writer_(std::move(writer)) {}

void SettingsLeaseStore::Put(const std::string& key, const std::string& value, bool number) {
    auto it = written_.find(key);
    if (it != written_.end() && it->second == value) return;
    written_[key] = value;
    writer_(key, value, number);
}

void SettingsLeaseStore::RewriteAll(const std::vector<LeaseRecord*>& byAddress, uint32_t from) {
    if (!PersistenceOn()) return;
    // The count covers the whole index, even when from skips its first records.
    Put(kNumLeasesKey, std::to_string(byAddress.size()), true);
    for (uint32_t n = from; n < byAddress.size(); ++n) {
        // Key names come from index, so each record from `from` on is renumbered to its place;
        // records before from keep their keys.
        byAddress[n]->index = n;
        // All four fields are put, but Put drops any whose key already holds the same text, so a
        // shifted record writes only what differs at its new position.
        for (auto field : {LeaseField::Mac, LeaseField::Address, LeaseField::OfferTime, LeaseField::LeaseStart})
            WriteField(*byAddress[n], field);
    }
}

void SettingsLeaseStore::WriteField(const LeaseRecord& record, LeaseField field) {
    if (!PersistenceOn()) return;
    switch (field) {
        case LeaseField::Mac: Put(LeaseKeyName(record.index, kMacField), FormatStoredMac(record.mac), false); break;
        case LeaseField::Address: Put(LeaseKeyName(record.index, kIpField), DottedAddress(record.address), false); break;
        case LeaseField::OfferTime:
            Put(LeaseKeyName(record.index, kOfferField), FormatLeaseTime(record.offerTime), false);
            break;
        case LeaseField::LeaseStart:
            Put(LeaseKeyName(record.index, kStartField), FormatLeaseTime(record.leaseStart), false);
            break;
    }
}

SettingsCommitQueue& LeaseCommits() {
    // Registered once for the life of the process: a lease deleted from the
    // console while the DHCP service is stopped is written all the same.
    static SettingsCommitQueue& commits = []() -> SettingsCommitQueue& {
        static SettingsCommitQueue queue(kDhcpKeyPath);
        RegisterSettingsCommitQueue(&queue);
        return queue;
    }();
    return commits;
}

void PutLeaseKey(const std::string& key, const std::string& value, bool /*number*/) {
    // A number and its text are the same line in the file.
    LeaseCommits().Put(key, value);
}

std::string ReadLeaseKey(const std::string& key) {
    char text[128] = {};
    ReadSetting(kDhcpKeyPath, key, text, sizeof text, kSettingText, IniPath);
    return text;
}

std::vector<LeaseRecord> LoadPersistedLeases(const LeaseKeyReader& reader, const AddressPool& pool,
                                             SettingsLeaseStore* store) {
    // Every read passes through here, so the store learns, key by key, what the file holds.
    auto read = [&](const std::string& key) {
        std::string value = reader(key);
        if (store) store->Remember(key, value);
        return value;
    };
    // Example: "7" gives 7, while "-2", "" or non-numeric text gives 0.
    long stored = std::strtol(read(kNumLeasesKey).c_str(), nullptr, 10);
    uint32_t count = stored > 0 ? static_cast<uint32_t>(std::min<long>(stored, UINT32_MAX)) : 0;
    // Only the first pool.size records are read; later ones are ignored here.
    if (count > pool.size) {
        count = pool.size;
        ReportMessage("The pool size is too small for the number of leases, ignoring extra leases");
    }
    std::vector<LeaseRecord> kept;
    std::unordered_set<uint32_t> addresses;
    for (uint32_t n = 0; n < count; ++n) {
        LeaseRecord record;
        unsigned bytes[6];
        std::string mac = read(LeaseKeyName(n, kMacField));
        // A MAC that does not give six hex numbers is not copied into the record.
        if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                        &bytes[5]) == 6)
            for (int i = 0; i < 6; ++i) record.mac[i] = static_cast<uint8_t>(bytes[i]);
        // A missing or unparsable address becomes 0; stored addresses are in network order, and
        // the pool test below converts them with ntohl.
        record.address = ParseDottedAddress(read(LeaseKeyName(n, kIpField))).value_or(0);
        record.offerTime = ParseLeaseTime(read(LeaseKeyName(n, kOfferField)));
        record.leaseStart = ParseLeaseTime(read(LeaseKeyName(n, kStartField)));
        // A duplicate anywhere (not only next to its twin) would lease one
        // address to two clients, so every address is kept once.
        if (!pool.Contains(ntohl(record.address)) || IsZeroHardwareAddress(record.mac) ||
            !addresses.insert(record.address).second)
            continue;
        // Kept records stay in file order, with no gaps for the dropped ones.
        kept.push_back(record);
    }
    return kept;
}

}  // namespace quilo
