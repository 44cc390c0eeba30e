#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dhcp/config/address_fields.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/config/dhcp_options.h"
#include "dhcp/config/mac_filters.h"
#include "dhcp/config/static_leases.h"

namespace quilo {

inline constexpr int kDhcpListSlots = 10;
inline constexpr const char* kDhcpKeyPath = "SOFTWARE\\QUILO\\DHCP";

// Largest texts of the scalar fields (characters, without the zero).
inline constexpr size_t kAddressTextMax = 15;      // DHCP_IP_Pool, DHCP_IP_Mask, DHCP_NextServer
inline constexpr size_t kAddressListTextMax = 269; // DHCP_DNS, DHCP_DefaultGateway
inline constexpr size_t kBootFileTextMax = 511;    // DHCP_BootFile
inline constexpr size_t kDomainNameMax = 255;      // DHCP_DomainName
inline constexpr size_t kBootManagerModeTextMax = 3;  // DHCP_BINL_BM_Mode

// DHCP_ProcMacFilter values.
inline constexpr int kMacFilterOff = 0;
inline constexpr int kMacFilterReject = 1;  // drop clients that match an entry
inline constexpr int kMacFilterAccept = 2;  // drop clients that match no entry

inline constexpr int kDefaultLeaseMinutes = 2880;

// Everything the DHCP and proxyDHCP services know of their settings: the
// texts as typed (and stored in the settings file) next to the forms derived
// from them. Built by LoadDhcpSettings at service start, replaced whole by the
// console (command 208), read through CurrentDhcpSettings.
struct DhcpSettings {
    // Address pool (DHCP_IP_Pool, DHCP_PoolSize) and lease time in minutes.
    std::string poolStartText;
    uint32_t poolStart = 0;  // network order; a text that does not convert counts as 0
    int32_t poolSize = 0;
    int32_t leaseTime = 0;

    std::string domainName;      // DHCP_DomainName, option 15 when not empty
    int32_t procMacFilter = 0;   // DHCP_ProcMacFilter: kMacFilterOff/Reject/Accept
    int32_t procStatLeases = 0;  // DHCP_ProcStatLeases: non-zero serves static leases

    // Typed next server (DHCP_NextServer): "Automatic" or empty = automatic,
    // "None" = 0.0.0.0, otherwise a dotted address (0 when it does not convert).
    std::string nextServerText;
    bool nextServerAutomatic = true;
    uint32_t nextServer = 0;  // network order, when not automatic

    std::string maskText;  // DHCP_IP_Mask
    uint32_t mask = 0;     // network order
    std::string dnsText;   // DHCP_DNS
    EncodedOption dns;     // option 6, empty when the field is
    std::string routersText;  // DHCP_DefaultGateway
    EncodedOption routers;    // option 3, empty when the field is

    std::string bootFileText;  // DHCP_BootFile
    BootFileTable bootFiles;   // code 0

    std::array<OptionRecord, kDhcpListSlots> options;  // DHCP_Option1..10
    BootFileTable option67;                            // code 67

    std::array<StaticLease, kDhcpListSlots> staticLeases;  // DHCP_StaticLease1..10
    std::array<MacFilter, kDhcpListSlots> macFilters;      // DHCP_MacFilter1..10

    std::string bootManagerModeText;  // DHCP_BINL_BM_Mode, "1", "2" or "3"
    int32_t bootManagerMode = 1;
    BootFileTable overwrite252;  // code 252, filled for modes 2 and 3

    bool operator==(const DhcpSettings&) const = default;
};

// What LoadDhcpSettings needs from the running program.
struct DhcpLoadContext {
    std::string iniPath;   // settings file
    std::string tftpRoot;  // WorkingDirectory, for the existence pass
    bool binlEnabled = false;
    // The lease table's part of the load: called when the pool size is not 0,
    // with the pool and scalar fields already filled, to allocate the lease
    // indexes and read the persisted leases. Returning false means the indexes
    // could not be allocated (the callee reported "Can not allocate memory");
    // the rest of the load is then skipped. Left empty, no leases are loaded.
    std::function<bool(const DhcpSettings&)> loadPersistedLeases;
};

// Context of the running program: IniPath, WorkingDirectory() and the BINL
// bit of QUILO_Services; no lease loader.
DhcpLoadContext CurrentDhcpLoadContext();

// The service-side load: reads every DHCP key, converts the scalar fields,
// defaults the lease time (logging it), switches off refused entries without
// a word, runs the existence pass when BINL is disabled and composes the
// boot-manager lists. The DHCP thread publishes the result:
//   PublishDhcpSettings(std::make_shared<DhcpSettings>(LoadDhcpSettings(context)));
DhcpSettings LoadDhcpSettings(const DhcpLoadContext& context);

// The settings in force, to be read without taking any lock: the DHCP thread
// holds the returned pointer for the duration of one request. Null until the
// first PublishDhcpSettings.
std::shared_ptr<const DhcpSettings> CurrentDhcpSettings();
void PublishDhcpSettings(std::shared_ptr<const DhcpSettings> settings);
// Replaces the published settings by a changed copy (writers are serialised);
// does nothing while none is published. Used e.g. by BINL to mark existing files.
void UpdateDhcpSettings(const std::function<void(DhcpSettings&)>& change);

// Which boot files exist under the TFTP root, as the BINL add-on found them at
// the end of its cycle: the slots of both per-architecture tables with their
// names, exists and size.
struct BootFileMarks {
    BootFileTable bootFiles;
    BootFileTable option67;
};
// Keeps the marks and applies them to the published settings and to every
// table published later (a console edit or a DHCP restart publishes a table
// read from the settings file, which knows nothing of them); a slot takes
// its mark only while it names the same file. None forgets them.
void SetBootFileMarks(std::optional<BootFileMarks> marks);

// Publishes settings that replace the current ones (command 208) and then
// runs the replaced hook; returns the previous settings.
std::shared_ptr<const DhcpSettings> ReplaceDhcpSettings(std::shared_ptr<const DhcpSettings> settings);

// Called after the console replaced the settings (command 208), with the
// previous and the new settings, so that the lease table can resize its
// indexes when the pool size changed. previous may be null.
using DhcpSettingsReplacedHook = void (*)(const DhcpSettings* previous, const DhcpSettings& current);
void SetDhcpSettingsReplacedHook(DhcpSettingsReplacedHook hook);

// Writes the texts and scalars (not the derived forms) to the settings file
// through the Registry thread's queue.
void QueueDhcpSettingsSave(const DhcpSettings& settings, const std::string& iniPath);

// Sets the typed next server and its derived form from its text.
void ApplyNextServer(const std::string& text, DhcpSettings& settings);

// ini key of a list slot (1-based): "DHCP_Option" + 3 -> "DHCP_Option3".
std::string DhcpListKey(const char* base, int slot);

}  // namespace quilo
