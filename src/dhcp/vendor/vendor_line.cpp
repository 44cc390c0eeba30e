#include "dhcp/vendor/vendor_line.h"

namespace quilo {
namespace {

// A line of a vendor list:
//
//   [blanks] prefix blanks name [anything] [# comment]
//
//   prefix  = byte (sep byte)* ["/" n]   byte = one or two hex digits
//   sep     = ":" or "-" or "." (the first one used fixes it for the line)
//   n       = decimal 1-47, allowed with 1 to 6 bytes
//   without "/", exactly 3 bytes (24-bit) or exactly 6 bytes (48-bit)

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ':' || c == '-' || c == '.'; }

// One or two hex digits; a third digit makes the byte unusable (it would be
// either a value above 255 or a padded form that the list does not know).
std::optional<uint8_t> ReadByte(std::string_view& text) {
    size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && HexDigit(text[digits]) >= 0) {
        if (digits == 2) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(HexDigit(text[digits]));
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return static_cast<uint8_t>(value);
}

std::optional<int> ReadBitCount(std::string_view& text) {
    int value = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits] - '0');
        if (value > 47) return std::nullopt;
        ++digits;
    }
    if (digits == 0 || value < 1) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

void ClearBitsAfter(std::array<uint8_t, 6>& bytes, int bits) {
    for (int i = 0; i < 6; ++i) {
        int keep = bits - i * 8;
        if (keep >= 8) continue;
        bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xFF00 >> keep));
    }
}

std::string_view StripComment(std::string_view line) {
    size_t hash = line.find('#');
    return hash == std::string_view::npos ? line : line.substr(0, hash);
}

}  // namespace

std::optional<VendorEntry> parseVendorLine(std::string_view line) {
    std::string_view text = StripComment(line);
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;

    VendorEntry entry{VendorPrefixKind::Oui24, 24, {}, {}};
    int count = 0;
    char separator = 0;
    for (;;) {
        std::optional<uint8_t> byte = ReadByte(text);
        if (!byte || count == 6) return std::nullopt;
        entry.prefix[count++] = *byte;
        if (text.empty() || !IsSeparator(text.front())) break;
        if (separator == 0) separator = text.front();
        if (text.front() != separator) return std::nullopt;
        text.remove_prefix(1);
    }

    if (!text.empty() && text.front() == '/') {
        text.remove_prefix(1);
        std::optional<int> bits = ReadBitCount(text);
        if (!bits) return std::nullopt;
        entry.kind = VendorPrefixKind::Masked;
        entry.bits = *bits;
        ClearBitsAfter(entry.prefix, *bits);
    } else if (count == 3) {
        entry.kind = VendorPrefixKind::Oui24;
        entry.bits = 24;
    } else if (count == 6) {
        entry.kind = VendorPrefixKind::Address48;
        entry.bits = 48;
    } else {
        return std::nullopt;
    }
    if (!text.empty() && !IsBlank(text.front())) return std::nullopt;

    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    size_t length = 0;
    while (length < text.size() && !IsBlank(text[length]) && text[length] != '\0') ++length;
    entry.name = text.substr(0, length);
    return entry;
}

}  // namespace quilo
