#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/settings.h"
#include "dhcp/server/dhcp_packet.h"
#include "dhcp/config/dhcp_settings.h"

namespace quilo {

// What the proxy answers take from outside the DHCP settings.
struct ProxyEnvironment {
    bool binlEnabled = false;
    std::string hostName;       // for sname; empty when it cannot be read
    uint32_t dhcpLocalIp = 0;   // DHCP_LocalIP, network order; 0 when not set
    bool tftpEnabled = false;
    uint32_t tftpLocalIp = 0;   // TFTP_LocalIP, network order; 0 when not set
    std::function<uint32_t(uint32_t)> selectServer;  // selectServerAddress
    bool proxyEnabled = true;   // proxyDHCP is in the service mask
};

ProxyEnvironment ProxyEnvironmentOf(const SettingsImage& settings);
ProxyEnvironment CurrentProxyEnvironment();

// Options of both proxy answers, in this order:
//
// | Order | Code | Content                                                  |
// |-------|------|----------------------------------------------------------|
// | 1     | 53   | message type (2 OFFER, 5 ACK)                            |
// | 2     | 54   | server identifier (OFFER: zero, filled when sending)     |
// | 3     | 60   | "PXEClient", 9 bytes                                     |
// | 4     | ...  | option records (OFFER: all but 67; ACK: all, 67 per      |
// |       |      | slot), then option 252 (ACK only)                        |
// | 5     | 255  | end, after a pad byte with BINL, then two zero bytes     |
//
// Both build in place from the request and return the answer length; a
// record that takes the answer past 1497 bytes is the last one added.
size_t buildProxyOffer(DhcpPacket& packet, int slot, const DhcpSettings& settings,
                       const ProxyEnvironment& environment);
size_t buildProxyAck(DhcpPacket& packet, int slot, const DhcpSettings& settings,
                     const ProxyEnvironment& environment);

}  // namespace quilo
