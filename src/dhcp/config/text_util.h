#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// Small readers shared by the DHCP settings validators. Every number in these
// texts is decimal.
namespace quilo::dhcp_text_util {

// A typed or stored text ends at its first zero byte, as a C string would.
inline std::string_view UpToNul(std::string_view text) {
    auto zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// Decimal digits only (1 to 18 of them, so the value cannot overflow).
std::optional<int64_t> ParseDecimal(std::string_view digits);

// Splits at the first separator: the part before it, and the rest after it
// (the rest is empty when there is no separator).
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view text, char separator);

// Value of a hexadecimal digit, or -1.
int HexDigit(char c);

}  // namespace quilo::dhcp_text_util
