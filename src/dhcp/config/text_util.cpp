/*
 * Decimal parsing, first-separator splitting and hex-digit values for the settings validators.
 */
#include "dhcp/config/text_util.h"

namespace quilo::dhcp_text_util {

std::optional<int64_t> ParseDecimal(std::string_view digits) {
    // Eighteen digits stay below the int64_t maximum, so the loop below cannot overflow; empty
    // text is refused as well.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::pair<std::string_view, std::string_view> SplitFirst(std::string_view text, char separator) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) return {text, {}};
    // at + 1 skips the separator itself: "a,b" with ',' gives "a" and "b".
    return {text.substr(0, at), text.substr(at + 1)};
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace quilo::dhcp_text_util
