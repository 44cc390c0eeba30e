#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quilo::tftp {

// RFC 1321 message digest, fed block by block as a transfer moves the file.
class Md5 {
public:
    Md5() { Reset(); }
    void Reset();
    void Update(std::span<const uint8_t> data);
    std::array<uint8_t, 16> Finish();

private:
    void Transform(const uint8_t* block);
    uint32_t state_[4];
    uint64_t length_ = 0;
    uint8_t buffer_[64];
    size_t buffered_ = 0;
};

// 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::array<uint8_t, 16>& digest);

}  // namespace quilo::tftp
