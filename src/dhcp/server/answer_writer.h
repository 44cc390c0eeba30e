#pragma once
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "dhcp/server/dhcp_packet.h"

namespace quilo {

// Longest host name put into sname, and the room an answer keeps free for its
// closing bytes (pad, END and two zeros).
inline constexpr size_t kSnameHostMax = 58;
inline constexpr size_t kAnswerTrailerRoom = 4;

// Appends options to an answer being built, from the first option byte on.
// Callers ask Fits() before writing, so nothing runs past the buffer.
class AnswerWriter {
public:
    explicit AnswerWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}
    size_t at() const { return at_; }
    bool Fits(size_t bytes) const { return at_ + bytes + kAnswerTrailerRoom <= buffer_.size(); }
    void Byte(uint8_t b) { buffer_[at_++] = b; }
    void Bytes(const void* data, size_t size) {
        std::memcpy(&buffer_[at_], data, size);
        at_ += size;
    }
    void Option(uint8_t code, const void* payload, size_t size) {
        Byte(code);
        Byte(static_cast<uint8_t>(size));
        Bytes(payload, size);
    }
    void Long(uint8_t code, uint32_t hostValue) {
        uint32_t n = htonl(hostValue);
        Option(code, &n, 4);
    }

private:
    std::span<uint8_t> buffer_;
    size_t at_ = bootp::kOptions;
};

}  // namespace quilo
