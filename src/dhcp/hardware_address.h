#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace quilo {

using HardwareAddress = std::array<uint8_t, 6>;

// Owner of an address that answered a ping: the first six characters of
// "FF:FF:FF:FF:FF:FF", kept that way because stored lease tables hold it.
inline constexpr HardwareAddress kPingPlaceholderOwner = {0x46, 0x46, 0x3A, 0x46, 0x46, 0x3A};

bool IsZeroHardwareAddress(const HardwareAddress& mac);

// The form every DHCP log line and console record uses: "vendor/AA:BB:..."
// once vendor names are loaded, else "AA:BB:CC:DD:EE:FF".
std::string formatHardwareAddress(const HardwareAddress& mac);

// Vendor-name lookup used by formatHardwareAddress; returns false when no
// names are loaded. The vendor-name module installs it.
using VendorNameLookup = bool (*)(const HardwareAddress& mac, std::string& vendorOut);
void SetVendorNameLookup(VendorNameLookup lookup);

}  // namespace quilo
