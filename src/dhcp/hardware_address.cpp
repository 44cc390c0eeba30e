#include "dhcp/hardware_address.h"

#include <atomic>

namespace quilo {
namespace {
std::atomic<VendorNameLookup> g_vendorLookup{nullptr};

// "XX:XX:XX:XX:XX:XX"; formatted by hand because log lines format it for
// every message, and printf costs several times more.
std::string PlainForm(const HardwareAddress& mac) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(17, ':');
    for (size_t i = 0; i < mac.size(); ++i) {
        text[i * 3] = kHex[mac[i] >> 4];
        text[i * 3 + 1] = kHex[mac[i] & 0xF];
    }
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
