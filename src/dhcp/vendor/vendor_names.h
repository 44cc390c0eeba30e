#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quilo {

// The user's own list beside the program.
inline constexpr const char* kUserVendorListName = "QuiloDHCP_mac_evc.def";
// The member of the embedded archive, and the file it is unpacked to.
inline constexpr const char* kEmbeddedVendorListName = "Quilo.evc";

// Loads the list at embeddedListPath, then the user list (by default
// ProgramDirectory() + "QuiloDHCP_mac_evc.def"), logging what it loaded. Names
// count as loaded when either file could be opened; returns that.
bool loadVendorNames(const std::string& embeddedListPath);
bool loadVendorNames(const std::string& embeddedListPath, const std::string& userListPath);

// The DHCP thread's start: when TEMP or else TMP is set, unpacks the embedded
// archive there, loads it (and the user list) and deletes the unpacked file.
// With neither variable set no names are loaded at all.
void loadEmbeddedVendorNames();

// Lookup order: the 36-bit prefix, the 24-bit prefix, then the 24-bit prefix
// with the group bit cleared.
std::optional<std::string> lookupVendor(const uint8_t* mac);

// Releases both tables; addresses are shown without names afterwards.
void freeVendorNames();

bool vendorNamesLoaded();

// A hardware address as every DHCP log line and console record shows it:
// "Vendor/01:02:03:04:05:06" (at most 31 characters), "?/01:02:..." for an
// unknown vendor, or the bare address when no names are loaded. A name too
// long for the limit is shortened, never the address (console event 114 has
// room for 26 characters).
inline constexpr size_t kFormattedAddressMax = 31;
std::string formatHardwareAddress(const uint8_t* mac);
std::string formatHardwareAddress(const uint8_t* mac, size_t maxLength);

}  // namespace quilo
