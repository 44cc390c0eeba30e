/*
 * Walks the option area after the cookie to find one option's payload.
 */
#include "dhcp/server/dhcp_packet.h"

namespace quilo {

std::optional<std::span<const uint8_t>> findOption(std::span<const uint8_t> message, uint8_t code) {
    constexpr uint8_t kPad = 0, kEnd = 255;
    size_t at = bootp::kOptions;
    while (at < message.size()) {
        uint8_t current = message[at];
        if (current == kEnd) break;
        if (current == kPad) {
            ++at;
            continue;
        }
        // A non-pad option needs its length byte; since at + 1 < size here, size - at - 2 cannot
        // wrap.
        if (at + 1 >= message.size()) break;
        size_t length = message[at + 1];
        if (length > message.size() - at - 2) break;
        if (current == code) return message.subspan(at + 2, length);
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace quilo
