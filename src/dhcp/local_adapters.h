#pragma once
#include <cstdint>

#include "dhcp/hardware_address.h"

namespace quilo {

// 1 when the hardware address belongs to one of this host's adapters, 0 when
// not, negative when the adapter list cannot be read.
int isMACLocal(const HardwareAddress& mac);

// The local interface address (network order) whose subnet holds the client
// address; the only one when there is one; else the first; 0 when none.
uint32_t selectServerAddress(uint32_t clientAddress);

}  // namespace quilo
