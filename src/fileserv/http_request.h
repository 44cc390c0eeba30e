#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::fileserv {

// Pieces of an HTTP request head, read without trusting any of it. Header
// names are matched without regard to case, and only within the one head.

// The value of the first header of that name, without its leading blanks and
// its line end; nothing when the head has no such header.
std::optional<std::string_view> FindHeader(std::string_view head, std::string_view name);

// The first range of a "Range" header value. Understood are
// "bytes=<first>-[<last>]" and the suffix "bytes=-<count>"; anything else
// (other units, signs, numbers beyond 64 bits) means "no range".
struct ByteRange {
    enum class Kind { None, FromTo, Suffix };
    Kind kind = Kind::None;
    uint64_t first = UINT64_MAX;  // FromTo: first byte
    uint64_t last = UINT64_MAX;   // FromTo: last byte, all ones when open
    uint64_t count = 0;           // Suffix: bytes from the end
};
ByteRange ParseByteRange(std::string_view value);

// Decodes "%XX" escapes of a request target. Nothing when an escape is not
// a "%" and two hexadecimal digits. "+" stays as it is (it is not a space in
// a path).
std::optional<std::string> PercentDecode(std::string_view text);

// The value of the first query parameter `key` ("?a=1&sort=dn"), empty when absent.
std::string QueryParameter(std::string_view query, std::string_view key);

// True when a decoded path must not be looked up at all: a NUL byte, or a
// ".." component between "/" or "\" separators.
bool PathRefused(std::string_view path);

}  // namespace quilo::fileserv
