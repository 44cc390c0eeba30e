#include "dhcp/hardware_address.h"

#include <atomic>
#include <cstdio>

namespace quilo {
namespace {
std::atomic<VendorNameLookup> g_vendorLookup{nullptr};

std::string PlainForm(const HardwareAddress& mac) {
    char text[24];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}
}  // namespace

bool IsZeroHardwareAddress(const HardwareAddress& mac) {
    for (uint8_t b : mac)
        if (b != 0) return false;
    return true;
}

std::string formatHardwareAddress(const HardwareAddress& mac) {
    std::string vendor;
    auto lookup = g_vendorLookup.load();
    if (!lookup || !lookup(mac, vendor)) return PlainForm(mac);
    if (vendor.empty()) vendor = "?";
    if (vendor.size() > 31) vendor.resize(31);
    return vendor + "/" + PlainForm(mac);
}

void SetVendorNameLookup(VendorNameLookup lookup) { g_vendorLookup = lookup; }

}  // namespace quilo
