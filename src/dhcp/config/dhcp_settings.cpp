/*
 * Builds the DHCP settings from the settings file and publishes them as read-only snapshots that
 * the services read without a lock. LoadDhcpSettings runs a fixed pipeline: read the raw keys,
 * convert the addresses, let the caller's lease loader run, default the lease time, then validate
 * the fields and option entries, run the existence pass, check the static leases and MAC filters
 * and compose the boot-manager lists. Every writer (publish, update, replace, set marks) holds
 * g_writers. Publish and replace also pass the settings through the kept boot-file marks, so a
 * table freshly read from the file keeps what BINL found on disk. QueueDhcpSettingsSave writes the
 * texts back under the same keys that ReadStoredValues reads.
 */
#include "dhcp/config/dhcp_settings.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "core/snapshot_cell.h"
#include "dhcp/config/text_util.h"

namespace quilo {
namespace {

// The published settings. Readers call Load without g_writers; each Store replaces the whole
// snapshot, so a reader that still holds the old pointer keeps a consistent copy.
SnapshotCell<DhcpSettings> g_current;
std::mutex g_writers;  // serialises changes of the published settings
// Empty until SetBootFileMarks passes a value; WithMarks reads it on every publish.
std::optional<BootFileMarks> g_marks;  // guarded by g_writers

// Copies exists and size slot by slot, only when both slots are declared and name the same file.
// If the console renamed a slot's file, that slot keeps its own flags instead of inheriting the
// mark for the old name.
void ApplyMarks(const BootFileTable& marks, BootFileTable& table) {
    for (int i = 0; i < kArchSlotCount; ++i) {
        const BootFileSlot& mark = marks.slots[i];
        BootFileSlot& slot = table.slots[i];
        if (!mark.declared || !slot.declared || mark.Name() != slot.Name()) continue;
        slot.exists = mark.exists;
        slot.size = mark.size;
    }
}

// The settings to publish: a copy carrying the kept marks, when there are any.
std::shared_ptr<const DhcpSettings> WithMarks(std::shared_ptr<const DhcpSettings> settings) {
    // With no marks, or a null pointer, the input is returned unchanged, so publishing null still
    // publishes null.
    if (!g_marks || !settings) return settings;
    // The input is const and may already be shared, so the marks go onto a fresh copy.
    auto marked = std::make_shared<DhcpSettings>(*settings);
    ApplyMarks(g_marks->bootFiles, marked->bootFiles);
    ApplyMarks(g_marks->option67, marked->option67);
    return marked;
}

// Atomic so that setting the hook and running it in ReplaceDhcpSettings need no lock.
std::atomic<DhcpSettingsReplacedHook> g_replacedHook{nullptr};

std::string ReadText(const std::string& iniPath, const std::string& key, size_t maxLength) {
    // One byte more than the longest text, all zero, so the result is zero-terminated even when
    // ReadSetting fills maxLength characters; the string ends at the first zero.
    std::vector<char> buffer(maxLength + 1, '\0');
    ReadSetting(kDhcpKeyPath, key, buffer.data(), buffer.size(), kSettingText, iniPath);
    return buffer.data();
}

int32_t ReadNumber(const std::string& iniPath, const std::string& key) {
    // Starts at 0, which is the result whenever ReadSetting stores nothing.
    int32_t value = 0;
    ReadSetting(kDhcpKeyPath, key, &value, sizeof value, kSettingInt, iniPath);
    return value;
}

void ReadStoredValues(const std::string& iniPath, DhcpSettings& s) {
    s.poolStartText = ReadText(iniPath, "DHCP_IP_Pool", kAddressTextMax);
    s.poolSize = ReadNumber(iniPath, "DHCP_PoolSize");
    s.leaseTime = ReadNumber(iniPath, "DHCP_LeaseTime");
    s.domainName = ReadText(iniPath, "DHCP_DomainName", kDomainNameMax);
    s.procMacFilter = ReadNumber(iniPath, "DHCP_ProcMacFilter");
    s.procStatLeases = ReadNumber(iniPath, "DHCP_ProcStatLeases");
    s.nextServerText = ReadText(iniPath, "DHCP_NextServer", kAddressTextMax);
    s.maskText = ReadText(iniPath, "DHCP_IP_Mask", kAddressTextMax);
    s.dnsText = ReadText(iniPath, "DHCP_DNS", kAddressListTextMax);
    s.routersText = ReadText(iniPath, "DHCP_DefaultGateway", kAddressListTextMax);
    s.bootFileText = ReadText(iniPath, "DHCP_BootFile", kBootFileTextMax);
    s.bootManagerModeText = ReadText(iniPath, "DHCP_BINL_BM_Mode", kBootManagerModeTextMax);
    // The list keys are 1-based: slot i reads DHCP_Option(i+1), and likewise the static lease and
    // MAC filter keys.
    for (int i = 0; i < kDhcpListSlots; ++i) {
        s.options[i].text = ReadText(iniPath, DhcpListKey("DHCP_Option", i + 1), kOptionTextMax);
        s.staticLeases[i].text = ReadText(iniPath, DhcpListKey("DHCP_StaticLease", i + 1), kListEntryTextMax);
        s.macFilters[i].text = ReadText(iniPath, DhcpListKey("DHCP_MacFilter", i + 1), kListEntryTextMax);
    }
    // A negative count or a filter mode out of range would only mislead the
    // lease table and the filter chain.
    if (s.poolSize < 0) s.poolSize = 0;
    // Any mode outside 0..2 becomes off, e.g. a stored 3 or -1 reads as 0.
    if (s.procMacFilter < kMacFilterOff || s.procMacFilter > kMacFilterAccept) s.procMacFilter = kMacFilterOff;
}

void ConvertAddresses(DhcpSettings& s) {
    // An unconvertible pool start gives 0 and keeps its text.
    s.poolStart = ConvertDottedAddress(s.poolStartText).value_or(0);
    ApplyNextServer(s.nextServerText, s);
}

void ConvertFieldsAndOptions(DhcpSettings& s, bool binlEnabled) {
    // A refused Boot File text leaves an empty table, so no slot is served from it.
    if (!validateBootFile(s.bootFileText, s.bootFiles)) s.bootFiles.Clear();
    AddressFieldValue value;
    if (validateAddressField(kAddressMask, s.maskText, value)) s.mask = value.address;
    // Reset between fields so one field's result can never reach the next; a refused field keeps
    // the member's default (0 or empty).
    value = {};
    if (validateAddressField(kAddressDns, s.dnsText, value)) s.dns = value.option;
    value = {};
    if (validateAddressField(kAddressRouters, s.routersText, value)) s.routers = value.option;
    for (auto& record : s.options) {
        // Each record is re-encoded from its text, so a stale encoding never survives a reload.
        record.encoded = EncodedOption{};
        if (record.text.empty()) continue;
        const bool bootFileName = IsBootFileNameEntry(record.text);
        // While BINL is enabled it decides the boot files; option 67 stays out.
        if (bootFileName && binlEnabled) continue;
        // An option-67 entry is checked against the Boot File table when that table declares
        // anything, otherwise against the option-67 table.
        BootFileTable& against = bootFileName && !s.bootFiles.Empty() ? s.bootFiles : s.option67;
        // Validation writes into a copy, so a refused entry leaves the target table unchanged. The
        // copy is kept only when the target is option67, so the Boot File table is never changed
        // by an option entry.
        BootFileTable scratch = against;
        if (validateDhcpOption(record.text, record.encoded, scratch)) {
            if (&against == &s.option67) s.option67 = scratch;
        } else {
            // A refused entry loses its text as well as its encoding, so it counts as empty from
            // here on.
            record.text.clear();
            record.encoded = EncodedOption{};
        }
    }
}

void ConvertLists(DhcpSettings& s) {
    for (auto& lease : s.staticLeases) {
        // Reset first so that a refused entry stays inactive; validation sets active only on
        // success, and its verdict is not used here.
        lease.active = false;
        if (!lease.text.empty()) validateStaticLease(lease.text, lease);
    }
    for (auto& filter : s.macFilters) {
        filter.active = false;
        if (!filter.text.empty()) validateMacFilter(filter.text, filter);
    }
}

void ApplyBootManagerMode(DhcpSettings& s) {
    s.bootManagerMode = BootManagerMode(s.bootManagerModeText);
    // The text is rewritten as the decimal of the derived mode, so it always agrees with
    // bootManagerMode.
    s.bootManagerModeText = std::to_string(s.bootManagerMode);
    // Cleared first so that a mode whose overwrite is empty leaves no stale table.
    s.overwrite252.Clear();
    if (auto overwrite = ComposeOverwrite252(s.bootManagerMode); !overwrite.empty())
        validateOverwrite252(overwrite, s.overwrite252);
}

void DefaultLeaseTime(DhcpSettings& s) {
    // Only 0 or a negative time is replaced, by 2880 minutes; the log line carries the kernel
    // thread id.
    if (s.leaseTime > 0) return;
    s.leaseTime = kDefaultLeaseMinutes;
    LogLine(kLogPacket, "%d, Lease time not specified, set to 2 days", static_cast<int>(::syscall(SYS_gettid)));
}

}  // namespace

void ApplyNextServer(const std::string& text, DhcpSettings& s) {
    s.nextServerText = text;
    s.nextServerAutomatic = text.empty() || text == "Automatic";
    s.nextServer = 0;
    if (!s.nextServerAutomatic && text != "None") s.nextServer = ConvertDottedAddress(text).value_or(0);
}

std::string DhcpListKey(const char* base, int slot) { return std::string(base) + std::to_string(slot); }

DhcpLoadContext CurrentDhcpLoadContext() {
    DhcpLoadContext context;
    context.iniPath = IniPath;
    context.tftpRoot = WorkingDirectory();
    // BINL counts as enabled when its bit is set in QUILO_Services; this context has no lease
    // loader.
    context.binlEnabled = (CurrentSettings()->QUILO_Services & kMaskBinl) != 0;
    return context;
}

DhcpSettings LoadDhcpSettings(const DhcpLoadContext& context) {
    DhcpSettings s;
    ReadStoredValues(context.iniPath, s);
    ConvertAddresses(s);
    bool leasesReady = true;
    // The loader sees the pool and scalars but runs before DefaultLeaseTime, so it may still see a
    // lease time of 0.
    if (s.poolSize != 0 && context.loadPersistedLeases) leasesReady = context.loadPersistedLeases(s);
    DefaultLeaseTime(s);
    // On loader failure the settings come back with raw option and list texts, empty encodings,
    // inactive entries and the default boot-manager mode.
    if (!leasesReady) return s;
    ConvertFieldsAndOptions(s, context.binlEnabled);
    // The existence pass runs only without BINL; with BINL enabled, SetBootFileMarks supplies the
    // existence flags instead.
    if (!context.binlEnabled) MarkExistingBootFiles(context.tftpRoot, s.bootFiles, s.option67);
    ConvertLists(s);
    ApplyBootManagerMode(s);
    return s;
}

std::shared_ptr<const DhcpSettings> CurrentDhcpSettings() { return g_current.Load(); }

void PublishDhcpSettings(std::shared_ptr<const DhcpSettings> settings) {
    std::lock_guard lock(g_writers);
    // Marks are applied under the same lock as the store, so a concurrent SetBootFileMarks cannot
    // slip in between them.
    g_current.Store(WithMarks(std::move(settings)));
}

void SetBootFileMarks(std::optional<BootFileMarks> marks) {
    std::lock_guard lock(g_writers);
    g_marks = std::move(marks);
    // With no marks, WithMarks returns current unchanged, so forgetting the marks does not undo
    // those already applied to the published settings.
    if (auto current = g_current.Load()) g_current.Store(WithMarks(current));
}

void UpdateDhcpSettings(const std::function<void(DhcpSettings&)>& change) {
    std::lock_guard lock(g_writers);
    auto current = g_current.Load();
    if (!current) return;
    // Copy-on-write. The current snapshot already carries the marks, so WithMarks is not needed;
    // readers holding the old pointer are unaffected.
    auto changed = std::make_shared<DhcpSettings>(*current);
    change(*changed);
    g_current.Store(std::move(changed));
}

std::shared_ptr<const DhcpSettings> ReplaceDhcpSettings(std::shared_ptr<const DhcpSettings> settings) {
    std::shared_ptr<const DhcpSettings> previous;
    {
        std::lock_guard lock(g_writers);
        settings = WithMarks(std::move(settings));
        previous = g_current.Exchange(settings);
    }
    // The hook runs after the lock is released, so it may call these functions again without
    // deadlocking on the non-recursive mutex; previous is null when nothing had been published.
    if (auto hook = g_replacedHook.load()) hook(previous.get(), *settings);
    return previous;
}

void SetDhcpSettingsReplacedHook(DhcpSettingsReplacedHook hook) { g_replacedHook = hook; }

void QueueDhcpSettingsSave(const DhcpSettings& s, const std::string& iniPath) {
    auto text = [&](const std::string& key, const std::string& value) {
        QueueSettingText(kDhcpKeyPath, key, value, iniPath);
    };
    auto number = [&](const std::string& key, int32_t value) { QueueSettingNumber(kDhcpKeyPath, key, value, iniPath); };
    // Only the texts and scalars are written; the derived forms are rebuilt by the next
    // LoadDhcpSettings.
    text("DHCP_IP_Pool", s.poolStartText);
    number("DHCP_PoolSize", s.poolSize);
    number("DHCP_LeaseTime", s.leaseTime);
    text("DHCP_DomainName", s.domainName);
    number("DHCP_ProcMacFilter", s.procMacFilter);
    number("DHCP_ProcStatLeases", s.procStatLeases);
    text("DHCP_NextServer", s.nextServerText);
    text("DHCP_IP_Mask", s.maskText);
    text("DHCP_DNS", s.dnsText);
    text("DHCP_DefaultGateway", s.routersText);
    text("DHCP_BootFile", s.bootFileText);
    text("DHCP_BINL_BM_Mode", s.bootManagerModeText);
    for (int i = 0; i < kDhcpListSlots; ++i) {
        text(DhcpListKey("DHCP_Option", i + 1), s.options[i].text);
        text(DhcpListKey("DHCP_StaticLease", i + 1), s.staticLeases[i].text);
        text(DhcpListKey("DHCP_MacFilter", i + 1), s.macFilters[i].text);
    }
}

}  // namespace quilo
