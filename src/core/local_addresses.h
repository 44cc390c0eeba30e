#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace quilo {

inline constexpr int kMaxLocalAddresses = 30;

// The host's IPv4 addresses as the Scheduler thread last saw them; the same 244
// bytes go to the console when the list changes.
struct LocalAddressList {
    uint32_t count = 0;
    uint32_t entries[kMaxLocalAddresses][2] = {};  // address (network order), always 0
};
static_assert(sizeof(LocalAddressList) == 244);

LocalAddressList CopyLocalAddresses();
void ResendLocalAddresses();
// Refreshes the stored list now; posts it to the console when it changed.
void RefreshLocalAddresses();

// Entry of the Scheduler record.
void IpPoolingThread();

// Source of the host's addresses, in order; tests replace it.
void SetLocalAddressSource(std::function<std::vector<uint32_t>()> source);

}  // namespace quilo
