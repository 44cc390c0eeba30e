/*
 * Zero test and log formatting for hardware addresses; formatting passes the six bytes on to the
 * pointer overload.
 */
#include "dhcp/lease/hardware_address.h"

#include "dhcp/vendor/vendor_names.h"

namespace quilo {

bool IsZeroHardwareAddress(const HardwareAddress& mac) {
    for (uint8_t b : mac)
        if (b != 0) return false;
    return true;
}

std::string formatHardwareAddress(const HardwareAddress& mac) { return formatHardwareAddress(mac.data()); }

}  // namespace quilo
