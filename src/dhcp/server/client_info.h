#pragma once
#include <cstdint>
#include <string>

#include "dhcp/server/dhcp_packet.h"

namespace quilo {

// What the options say about the client.
struct ClientInfo {
    int messageType = 0;     // option 53; 0 = BOOTP (none)
    bool hasClassId = false;
    std::string classId;     // option 60, at most 32 bytes kept
    int architecture = -1;   // option 93 (exactly 2 bytes, with option 60); -1 absent
    bool ipxe = false;       // option 77 "iPXE" or "gPXE" (with option 60)
    bool pxe = false;        // class identifier begins "PXEClient"
    bool hasRequested = false;
    uint32_t requested = 0;  // option 50 (exactly 4 bytes), network order

    // Architecture used for the slot and the log: -1 when absent or above 9.
    int KnownArchitecture() const { return architecture >= 0 && architecture <= 9 ? architecture : -1; }
    int Slot() const;
};

// Reads the options; a message without the magic cookie gives a BOOTP client.
ClientInfo ReadClientInfo(const DhcpPacket& packet);

// Log name of a message type: "BootP", "DHCPDISCOVER", ... "Invalid Pkt".
const char* MessageTypeName(int type);

}  // namespace quilo
