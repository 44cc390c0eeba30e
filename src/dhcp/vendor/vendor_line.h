#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quilo {

// How an entry's prefix was written; only bare three-byte prefixes and "/36"
// prefixes are used by the lookup, the other forms are read and set aside.
enum class VendorPrefixKind {
    Oui24,     // "00:00:0C"
    Masked,    // "00:1B:C5:00:00:00/36", one to six bytes and "/n"
    Address48  // six bytes without "/"
};

struct VendorEntry {
    VendorPrefixKind kind;
    int bits;                       // 24, n or 48
    std::array<uint8_t, 6> prefix;  // missing bytes and bits after the first n are zero
    std::string_view name;          // points into the parsed line; may be empty
};

// Reads one line of a vendor list (without its line end). Comments ("#" to the
// end), empty lines and every unusable line give none.
std::optional<VendorEntry> parseVendorLine(std::string_view line);

}  // namespace quilo
