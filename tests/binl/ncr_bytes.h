#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quilo::test {

// Reading NCR answers in tests: a 32-bit little-endian field, and the
// UTF-16LE string at an offset (ASCII characters only).
inline uint32_t NcrU32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

inline std::string NcrUtf16At(const std::vector<uint8_t>& bytes, size_t at) {
    std::string text;
    while (at + 1 < bytes.size() && (bytes[at] || bytes[at + 1])) {
        text.push_back(static_cast<char>(bytes[at]));
        at += 2;
    }
    return text;
}

}  // namespace quilo::test
