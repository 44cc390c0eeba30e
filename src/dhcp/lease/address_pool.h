#pragma once
#include <algorithm>
#include <cstdint>

namespace quilo {

// Successor in the pool walk: never produces an address ending in .255 or .0.
inline uint32_t nextPoolAddress(uint32_t address) {
    switch (address & 0xFF) {
        case 254: return address + 3;
        case 255: return address + 2;
        default: return address + 1;
    }
}

// The addresses the server hands out: `size` steps of the pool walk from
// `first`. Addresses are in host order here; callers convert.
struct AddressPool {
    uint32_t first = 0;
    uint32_t size = 0;

    // Last address of the walk (meaningful when size > 0).
    uint32_t Last() const {
        if (size <= 1) return first;
        uint64_t at = nextPoolAddress(first);  // from here on no .0 or .255
        uint64_t left = size - 2;
        const uint64_t restOfBlock = 254 - (at & 0xFF);
        if (left <= restOfBlock) return static_cast<uint32_t>(at + left);
        left -= restOfBlock + 1;
        at = (at & ~uint64_t{0xFF}) + 256 + 1 + (left / 254) * 256 + left % 254;
        return static_cast<uint32_t>(std::min<uint64_t>(at, UINT32_MAX));
    }

    // Exactly the addresses of the walk, so that what the allocator hands out
    // and what the lease loader accepts after a restart are the same set.
    bool Contains(uint32_t address) const {
        if (size == 0 || address < first) return false;
        if (address == first) return true;
        const uint32_t low = address & 0xFF;
        return low != 0 && low != 255 && address <= Last();
    }
};

}  // namespace quilo
