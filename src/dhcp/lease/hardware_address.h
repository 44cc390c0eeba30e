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
// once vendor names are loaded, else "AA:BB:CC:DD:EE:FF" (vendor_names.h).
std::string formatHardwareAddress(const HardwareAddress& mac);

}  // namespace quilo
