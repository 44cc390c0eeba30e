/*
 * Pulls individual pieces out of raw HTTP request text: header values, the first byte range,
 * percent-decoded targets, query parameters and a check on decoded paths. The functions work on
 * string views over the caller's text. When input is malformed they return nothing, None or an
 * empty result. FindHeader returns a view into `head`, so its value is valid only while that
 * buffer lives. PercentDecode returns a string of its own, and PathRefused decides on that decoded
 * output.
 */
#include "fileserv/http_request.h"

#include <strings.h>

#include <charconv>

namespace quilo::fileserv {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at the front of `text` into `value`; false when there are
// none or the number does not fit 64 bits.
bool TakeNumber(std::string_view& text, uint64_t& value) {
    size_t digits = 0;
    while (digits < text.size() && IsDigit(text[digits])) ++digits;
    if (digits == 0) return false;
    // from_chars reports result_out_of_range for a number beyond 64 bits, such as twenty nines,
    // and the number is then refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
    if (error != std::errc() || end != text.data() + digits) return false;
    text.remove_prefix(digits);
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string_view> FindHeader(std::string_view head, std::string_view name) {
    // The search starts after the first line break, so the request line itself is never taken as a
    // header; a head without any line break has no headers.
    size_t lineStart = head.find('\n');
    while (lineStart != std::string_view::npos) {
        const size_t begin = lineStart + 1;
        const size_t end = head.find('\n', begin);
        std::string_view line = head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        // The name must be followed directly by ':', so neither "Hostname:" nor "Host :" matches
        // "Host". The value is trimmed of blanks and of the trailing CR.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
            return TrimBlanks(line.substr(name.size() + 1));
        }
        lineStart = end;
    }
    return std::nullopt;
}

ByteRange ParseByteRange(std::string_view value) {
    ByteRange range;
    value = TrimBlanks(value);
    if (value.size() < 6 || ::strncasecmp(value.data(), "bytes=", 6) != 0) return range;
    value.remove_prefix(6);
    // Only the text before the first comma is read: "bytes=0-9,20-29" yields 0 to 9.
    value = value.substr(0, value.find(','));
    value = TrimBlanks(value);
    // "bytes=-200" becomes a Suffix of 200 bytes; any text after the digits refuses it.
    if (value.starts_with('-')) {
        value.remove_prefix(1);
        uint64_t count = 0;
        if (!TakeNumber(value, count) || !TrimBlanks(value).empty()) return range;
        range.kind = ByteRange::Kind::Suffix;
        range.count = count;
        return range;
    }
    uint64_t first = 0;
    if (!TakeNumber(value, first) || !value.starts_with('-')) return range;
    value.remove_prefix(1);
    uint64_t last = UINT64_MAX;
    // An open end leaves `last` all ones. "bytes=500-" gives first 500 and last UINT64_MAX;
    // "bytes=0-499" gives 0 and 499.
    if (!value.empty() && IsDigit(value.front()) && !TakeNumber(value, last)) return range;
    if (!TrimBlanks(value).empty()) return range;
    // All ones stands for "open"; a last byte of that value is no real limit either.
    range.kind = ByteRange::Kind::FromTo;
    range.first = first;
    range.last = last;
    return range;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // An escape needs two characters after "%". A trailing "%4" (i + 2 equals the size) or a
        // "%zz" refuses the whole text. "%00" decodes to a NUL byte, which PathRefused then
        // refuses.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::string QueryParameter(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        const size_t equals = pair.find('=');
        // Pairs without "=" are skipped, and the value is returned as written, not decoded:
        // "a=1&sort=dn" with key "sort" gives "dn".
        if (equals != std::string_view::npos && pair.substr(0, equals) == key)
            return std::string(pair.substr(equals + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

bool PathRefused(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    size_t start = 0;
    // The loop also runs when start equals the size, so the component after the last separator is
    // checked too. Both "/a/.." and "a\..\b" are refused, but "a..b" is not.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace quilo::fileserv
