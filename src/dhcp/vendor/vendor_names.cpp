#include "dhcp/vendor/vendor_names.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "archive/embedded_file.h"
#include "archive/seven_zip.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/vendor/vendor_line.h"
#include "dhcp/vendor/vendor_tables.h"

namespace quilo {
namespace {

// The tables are filled when the DHCP thread starts and emptied when it ends;
// the lock keeps a handler on the other DHCP thread from reading them half
// built or freed.
struct VendorNames {
    std::shared_mutex lock;
    OuiTable oui;
    PrefixTable36 prefix36;
    bool loaded = false;
};

VendorNames& Names() {
    static VendorNames names;
    return names;
}

const char* ModePrefix() { return (static_cast<uint32_t>(CurrentSettings()->QUILO_Services) & kMaskPdhcp) ? "P" : ""; }

void AddEntry(VendorNames& names, const VendorEntry& entry) {
    if (entry.kind == VendorPrefixKind::Oui24) {
        names.oui.Insert({entry.prefix[0], entry.prefix[1], entry.prefix[2]}, entry.name);
    } else if (entry.kind == VendorPrefixKind::Masked && entry.bits == 36) {
        names.prefix36.Insert(entry.prefix, entry.name);
    }
}

// Reads the file line by line; a line ends at CR or LF and may be of any
// length. Returns false when the file cannot be opened.
bool LoadList(VendorNames& names, const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    std::string line;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
        for (std::string_view rest(block, got); !rest.empty();) {
            size_t end = rest.find_first_of("\r\n");
            line.append(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            if (auto entry = parseVendorLine(line)) AddEntry(names, *entry);
            line.clear();
            rest.remove_prefix(end + 1);
        }
    }
    if (auto entry = parseVendorLine(line)) AddEntry(names, *entry);
    return true;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

bool loadVendorNames(const std::string& embeddedListPath) {
    return loadVendorNames(embeddedListPath, ProgramDirectory() + kUserVendorListName);
}

bool loadVendorNames(const std::string& embeddedListPath, const std::string& userListPath) {
    VendorNames& names = Names();
    std::unique_lock guard(names.lock);
    bool embedded = LoadList(names, embeddedListPath);
    if (embedded)
        LogLine(kLogDetail, "%sDHCP Inf: Loaded embedded Mac vendor names", ModePrefix());
    else
        LogLine(kLogDetail, "%sDHCP Err: Loading embedded Mac vendor names", ModePrefix());
    bool user = FileExists(userListPath) && LoadList(names, userListPath);
    if (user) LogLine(kLogDetail, "%sDHCP Inf: Loaded user defined Mac vendor names from %s", ModePrefix(), kUserVendorListName);
    names.loaded = names.loaded || embedded || user;
    return names.loaded;
}

void loadEmbeddedVendorNames() {
    const char* directory = std::getenv("TEMP");
    if (!directory || !*directory) directory = std::getenv("TMP");
    if (!directory || !*directory) return;
    std::string path = std::string(directory);
    if (path.back() != '/') path += '/';
    path += kEmbeddedVendorListName;
    // A failed unpack leaves the file missing, which loadVendorNames reports.
    std::string error;
    if (Extract7zArchive(embedded::VendorNamesArchive(), Regex("Quilo\\.evc"), directory, &error) < 1)
        TraceLine("DHCP Err: Cannot unpack the vendor names: %s\n", error.c_str());
    loadVendorNames(path);
    ::unlink(path.c_str());
}

std::optional<std::string> lookupVendor(const uint8_t* mac) {
    VendorNames& names = Names();
    std::shared_lock guard(names.lock);
    if (auto name = names.prefix36.Find(Prefix36Of(mac))) return name;
    if (auto name = names.oui.Find({mac[0], mac[1], mac[2]})) return name;
    return names.oui.Find({static_cast<uint8_t>(mac[0] & 0xFE), mac[1], mac[2]});
}

void freeVendorNames() {
    VendorNames& names = Names();
    std::unique_lock guard(names.lock);
    names.oui.Clear();
    names.prefix36.Clear();
    names.loaded = false;
}

bool vendorNamesLoaded() {
    VendorNames& names = Names();
    std::shared_lock guard(names.lock);
    return names.loaded;
}

std::string formatHardwareAddress(const uint8_t* mac) { return formatHardwareAddress(mac, kFormattedAddressMax); }

// "XX:XX:XX:XX:XX:XX", formatted by hand: every DHCP log line carries one,
// and printf costs several times more.
static std::string PlainHardwareAddress(const uint8_t* mac) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(17, ':');
    for (size_t i = 0; i < 6; ++i) {
        text[i * 3] = kHex[mac[i] >> 4];
        text[i * 3 + 1] = kHex[mac[i] & 0xF];
    }
    return text;
}

std::string formatHardwareAddress(const uint8_t* mac, size_t maxLength) {
    std::string address = PlainHardwareAddress(mac);
    if (!vendorNamesLoaded()) return address;
    std::string name = lookupVendor(mac).value_or("?");
    // A long (36-bit) name gives way so that the address itself stays whole.
    const size_t room = maxLength > 18 ? maxLength - 18 : 0;
    if (name.size() > room) name.resize(room);
    return name + "/" + address;
}

}  // namespace quilo
