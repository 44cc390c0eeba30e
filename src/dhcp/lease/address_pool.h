#pragma once
#include <cstdint>

namespace quilo {

// The one range of consecutive addresses the server hands out. Addresses are
// in host order here; callers convert.
struct AddressPool {
    uint32_t first = 0;
    uint32_t size = 0;
    // Plain range test: it does not know about the .255/.0 skipping of
    // nextPoolAddress, so a pool crossing a .255 boundary hands out a few
    // addresses beyond first + size - 1 that fail this test.
    bool Contains(uint32_t address) const { return address >= first && address - first < size; }
};

// Successor in the pool walk: never produces an address ending in .255 or .0.
inline uint32_t nextPoolAddress(uint32_t address) {
    switch (address & 0xFF) {
        case 254: return address + 3;
        case 255: return address + 2;
        default: return address + 1;
    }
}

}  // namespace quilo
