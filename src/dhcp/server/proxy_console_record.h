#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace quilo {

// Console event 114, a PXE client served by a proxyDHCP answer:
//
//   offset size  content (each text zero-terminated, zero-padded)
//        0   16  client address (ciaddr), dotted
//       16   27  formatted hardware address, at most 26 characters
//       43   16  boot server address (siaddr of the answer), dotted
//       59  129  the answer's file field
inline constexpr size_t kProxyRecordSize = 188;
inline constexpr size_t kProxyRecordAddressMax = 26;

using ProxyConsoleRecord = std::array<uint8_t, kProxyRecordSize>;

// Addresses in network order; texts longer than their field are cut.
ProxyConsoleRecord BuildProxyConsoleRecord(uint32_t clientAddress, std::string_view formattedHardwareAddress,
                                           uint32_t bootServer, std::string_view bootFile);

}  // namespace quilo
