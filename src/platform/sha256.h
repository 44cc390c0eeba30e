#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quilo {

// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104): small and self-contained,
// for the console link's challenge answers.
using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void Update(std::span<const uint8_t> bytes);
    Sha256Digest Finish();

private:
    void Block(const uint8_t* block);
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pendingSize_ = 0;
    uint64_t totalBytes_ = 0;
};

Sha256Digest Sha256Of(std::span<const uint8_t> bytes);
Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

}  // namespace quilo
