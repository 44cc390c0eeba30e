/*
 * Checks one DHCP option entry of the form "code|payload" and encodes it as a code byte, a length
 * byte and the payload. validateDhcpOption reads the code, asks dhcp_text::FamilyOf for its family
 * and hands the entry to that family's checker. Each checker first matches a pattern from
 * dhcp_patterns, then converts and range-checks the values, and refuses with the matching
 * dhcp_text message. Option 67 is different: its boot file list goes into the caller's
 * BootFileTable, and its encoded form has an empty payload.
 */
#include "dhcp/config/dhcp_options.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>
#include <vector>

#include "dhcp/config/address_fields.h"
#include "dhcp/config/dhcp_messages.h"
#include "dhcp/config/patterns.h"
#include "dhcp/config/text_util.h"

namespace quilo {
namespace {

using namespace dhcp_text_util;
using dhcp_text::OptionFamily;

// One entry being checked: the whole text, its code and what follows "|".
struct Entry {
    std::string_view text;
    uint8_t code;
    std::string_view payload;
};

// Layout is bytes[0] = code, bytes[1] = payload length, then the payload, with size = 2 + length.
// Callers keep payloads within kOptionPayloadMax, because the length byte is narrowed to 8 bits.
EncodedOption Encode(uint8_t code, const std::vector<uint8_t>& payload) {
    EncodedOption encoded;
    encoded.bytes[0] = code;
    encoded.bytes[1] = static_cast<uint8_t>(payload.size());
    if (!payload.empty()) std::memcpy(&encoded.bytes[2], payload.data(), payload.size());
    encoded.size = static_cast<uint16_t>(2 + payload.size());
    return encoded;
}

// Writes the low width bytes, most significant first. For example, 1500 with width 2 gives 0x05
// 0xDC, and -3600 (as two's complement) with width 4 gives 0xFF 0xFF 0xF1 0xF0.
void PutBigEndian(std::vector<uint8_t>& out, uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Only accepted entries reach this function, so a refusal leaves the caller's out unchanged.
Verdict Accepted(EncodedOption& out, const EncodedOption& encoded) {
    out = encoded;
    return Verdict::Accept();
}

// Code 68 alone may have an empty payload, which becomes a zero-length option. Otherwise the shape
// is checked before EncodeAddressList checks the address values.
Verdict AddressFamily(const Entry& e, const Regex& pattern, EncodedOption& out) {
    if (e.code == 68 && e.payload.empty()) return Accepted(out, Encode(68, {}));
    if (!pattern.FullMatch(e.text)) return Verdict::Refuse(dhcp_text::ShapeError(e.code));
    EncodedOption encoded;
    if (!EncodeAddressList(e.payload, e.code, encoded)) return Verdict::Refuse(dhcp_text::ValueError(e.code));
    return Accepted(out, encoded);
}

// RFC 3442: prefix length, the significant bytes of the subnet, the router.
Verdict ClasslessRoutes(const Entry& e, EncodedOption& out) {
    // Each route consumes three comma-separated items: subnet, mask and router.
    if (!dhcp_patterns::ClasslessRoutes().FullMatch(e.text)) return Verdict::Refuse(dhcp_text::ShapeError(e.code));
    std::vector<uint8_t> payload;
    std::string_view rest = e.payload;
    while (!rest.empty()) {
        std::string_view parts[3];
        for (auto& part : parts) {
            auto [item, after] = SplitFirst(rest, ',');
            part = item;
            rest = after;
        }
        auto subnet = ConvertDottedAddress(parts[0]);
        auto mask = ConvertDottedAddress(parts[1]);
        auto router = ConvertDottedAddress(parts[2]);
        if (!subnet || !mask || !router || *subnet == 0xFFFFFFFFu || *router == 0xFFFFFFFFu)
            return Verdict::Refuse(dhcp_text::ValueError(e.code));
        int prefix = std::popcount(*mask);
        size_t subnetBytes = (prefix + 7) / 8;
        // Refuses the entry as soon as one more route would push the payload past
        // kOptionPayloadMax.
        if (payload.size() + 1 + subnetBytes + 4 > kOptionPayloadMax)
            return Verdict::Refuse(dhcp_text::ValueError(e.code));
        payload.push_back(static_cast<uint8_t>(prefix));
        // Copies the leading bytes of the converted address in its memory order.
        const auto* subnetBytesInOrder = reinterpret_cast<const uint8_t*>(&*subnet);
        payload.insert(payload.end(), subnetBytesInOrder, subnetBytesInOrder + subnetBytes);
        const auto* routerBytes = reinterpret_cast<const uint8_t*>(&*router);
        payload.insert(payload.end(), routerBytes, routerBytes + 4);
    }
    return Accepted(out, Encode(e.code, payload));
}

// Text payloads must hold from 1 to kOptionPayloadMax bytes.
bool TextPayloadFits(std::string_view payload) { return !payload.empty() && payload.size() <= kOptionPayloadMax; }

Verdict TextFamily(const Entry& e, EncodedOption& out) {
    if (!TextPayloadFits(e.payload)) return Verdict::Refuse(dhcp_text::ShapeError(e.code));
    return Accepted(out, Encode(e.code, {e.payload.begin(), e.payload.end()}));
}

// "0x" and pairs of hexadecimal digits, already matched by the pattern.
std::vector<uint8_t> HexBytes(std::string_view payload) {
    std::vector<uint8_t> bytes;
    // Skips the two-character prefix and packs each pair of digits into one byte, so "0x0a1B"
    // gives 0x0A 0x1B. An unpaired last digit would be dropped.
    for (size_t i = 2; i + 1 < payload.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(HexDigit(payload[i]) << 4 | HexDigit(payload[i + 1])));
    return bytes;
}

Verdict HexFamily(const Entry& e, EncodedOption& out) {
    if (!dhcp_patterns::Hex().FullMatch(e.text)) return Verdict::Refuse(dhcp_text::ShapeError(e.code));
    auto bytes = HexBytes(e.payload);
    if (e.code == 123 && bytes.size() < 16) return Verdict::Refuse(dhcp_text::CoordinateLciTooShort());
    return Accepted(out, Encode(e.code, bytes));
}

Verdict HexOrTextFamily(const Entry& e, EncodedOption& out) {
    // A payload that starts like hexadecimal must match the full hexadecimal pattern. Any other
    // payload is stored as raw text bytes if its length fits.
    if (dhcp_patterns::HexPrefix().PrefixMatch(e.text)) {
        if (!dhcp_patterns::Hex().FullMatch(e.text)) return Verdict::Refuse(dhcp_text::GroupHexError(e.code));
        return Accepted(out, Encode(e.code, HexBytes(e.payload)));
    }
    if (!TextPayloadFits(e.payload)) return Verdict::Refuse(dhcp_text::GroupTextError(e.code));
    return Accepted(out, Encode(e.code, {e.payload.begin(), e.payload.end()}));
}

Verdict FlagFamily(const Entry& e, EncodedOption& out) {
    auto value = ParseDecimal(e.payload);
    // Both the flag pattern and the parsed value must pass, and only 0 or 1 is encoded, as a
    // single byte.
    if (!dhcp_patterns::Flag().FullMatch(e.text) || !value || *value > 1)
        return Verdict::Refuse(dhcp_text::ShapeError(e.code));
    return Accepted(out, Encode(e.code, {static_cast<uint8_t>(*value)}));
}

struct NumberRule {
    int64_t low;
    int64_t high;
    int width;
};

// Range and payload width in bytes for each number option. Code 46's range is narrowed further to
// 1, 2, 4 or 8 in NumberFamily.
NumberRule RuleOf(uint8_t code) {
    switch (code) {
        case 2: return {-39600, 43200, 4};
        case 13: case 22: return {0, 65535, 2};
        case 23: return {2, 254, 1};
        case 26: return {68, 65535, 2};
        case 37: case 46: return {1, 255, 1};
        default: return {0, 4294967295LL, 4};  // 24, 35, 38
    }
}

// The whole number is compared with the range before it is narrowed, so a
// value too wide for the payload is refused rather than truncated.
Verdict NumberFamily(const Entry& e, EncodedOption& out) {
    const auto refuse = Verdict::Refuse(dhcp_text::ShapeError(e.code));
    if (!dhcp_patterns::Number(e.code).FullMatch(e.text)) return refuse;
    std::string_view digits = e.payload;
    // Counts leading minus signs. "5" gives 0 and "-5" gives 1, while "--5" gives 2 and is
    // refused. An empty payload or one made only of minus signs gives npos and is refused too.
    size_t minus = digits.find_first_not_of('-');
    if (minus > 1) return refuse;  // "--5" is no number
    digits.remove_prefix(minus);
    auto magnitude = ParseDecimal(digits);
    if (!magnitude) return refuse;
    int64_t value = minus ? -*magnitude : *magnitude;
    NumberRule rule = RuleOf(e.code);
    if (value < rule.low || value > rule.high) return refuse;
    // For example, code 46 with payload 3 is in range 1..255 but is not one of the four allowed
    // values.
    if (e.code == 46 && value != 1 && value != 2 && value != 4 && value != 8) return refuse;
    std::vector<uint8_t> payload;
    PutBigEndian(payload, static_cast<uint64_t>(value), rule.width);
    return Accepted(out, Encode(e.code, payload));
}

Verdict NumberListFamily(const Entry& e, EncodedOption& out) {
    const bool mtu = e.code == 25;
    const Regex& pattern = mtu ? dhcp_patterns::MtuList() : dhcp_patterns::NameServiceList();
    if (!pattern.FullMatch(e.text)) return Verdict::Refuse(dhcp_text::ShapeError(e.code));
    std::vector<uint8_t> payload;
    std::string_view rest = e.payload;
    while (true) {
        auto [item, after] = SplitFirst(rest, ',');
        auto value = ParseDecimal(item);
        // Code 25 takes MTU values from 68 to 65535, and code 117 takes values up to 254. Either
        // way each value is written as two bytes, so "25|576,1500" encodes to 02 40 05 DC.
        bool inRange = value && (mtu ? (*value >= 68 && *value <= 65535) : *value <= 254);
        if (!inRange || payload.size() + 2 > kOptionPayloadMax) return Verdict::Refuse(dhcp_text::ValueError(e.code));
        PutBigEndian(payload, static_cast<uint64_t>(*value), 2);
        // When SplitFirst finds no comma, the item is the whole remainder, so that item was the
        // last one.
        if (item.size() == rest.size()) break;
        rest = after;
    }
    return Accepted(out, Encode(e.code, payload));
}

Verdict PadFamily(const Entry& e, EncodedOption& out) {
    // Only the exact text "0|" is accepted. A code written as "00" parses to 0 but is refused
    // here.
    if (e.text != "0|") return Verdict::Refuse(dhcp_text::ShapeError(0));
    return Accepted(out, Encode(0, {}));
}

// The entry is parsed as "67|" and its list, whatever zeros led its code.
Verdict BootFileNameFamily(const Entry& e, EncodedOption& out, BootFileTable& option67) {
    if (!TextPayloadFits(e.payload) || !dhcp_patterns::Option67().FullMatch(e.text))
        return Verdict::Refuse(dhcp_text::kOption67Format);
    // Leading zeros in the code are dropped, so "067|x" is parsed as "67|x".
    std::string canonical = "67|" + std::string(e.payload);
    switch (parseBootFileList(canonical, option67)) {
        // The boot file names stay in option67, and the encoded option carries an empty payload.
        case BootListResult::kOk: return Accepted(out, Encode(67, {}));
        case BootListResult::kCollision: return Verdict::Refuse(dhcp_text::kOption67Collision);
        case BootListResult::kNameTooLong: return Verdict::Refuse(dhcp_text::kOption67NameLength);
        case BootListResult::kInconsistent: return Verdict::Refuse(dhcp_text::kOption67Consistency);
    }
    // Reached only for a BootListResult value not listed in the switch.
    return Verdict::Refuse(dhcp_text::kOption67Format);
}

}  // namespace

// Reads the decimal code before the first "|" in the text up to its first NUL. It returns -1 when
// the prefix pattern fails or the code exceeds 255, so "300|x" gives -1.
int OptionCodeOf(std::string_view text) {
    text = UpToNul(text);
    if (!dhcp_patterns::CodePrefix().PrefixMatch(text)) return -1;
    auto code = ParseDecimal(SplitFirst(text, '|').first);
    return code && *code <= 255 ? static_cast<int>(*code) : -1;
}

// The payload is everything after the first "|", so later "|" characters belong to the payload.
// This is how option 67 lists keep their separators.
Verdict validateDhcpOption(std::string_view text, EncodedOption& encoded, BootFileTable& option67) {
    text = UpToNul(text);
    int code = OptionCodeOf(text);
    if (code < 0) return Verdict::Refuse(dhcp_text::kGeneralFormat);
    const Entry e{text, static_cast<uint8_t>(code), SplitFirst(text, '|').second};
    switch (dhcp_text::FamilyOf(e.code)) {
        case OptionFamily::kPad: return PadFamily(e, encoded);
        case OptionFamily::kRefused: return Verdict::Refuse(dhcp_text::RefusedCode(e.code));
        case OptionFamily::kAddressList: return AddressFamily(e, dhcp_patterns::AddressList(), encoded);
        case OptionFamily::kSingleAddress: return AddressFamily(e, dhcp_patterns::SingleAddress(), encoded);
        case OptionFamily::kAddressPairs: return AddressFamily(e, dhcp_patterns::AddressPairs(), encoded);
        case OptionFamily::kClasslessRoutes: return ClasslessRoutes(e, encoded);
        case OptionFamily::kText: return TextFamily(e, encoded);
        case OptionFamily::kHex: return HexFamily(e, encoded);
        case OptionFamily::kHexOrText: return HexOrTextFamily(e, encoded);
        case OptionFamily::kFlag: return FlagFamily(e, encoded);
        case OptionFamily::kNumber: return NumberFamily(e, encoded);
        case OptionFamily::kNumberList: return NumberListFamily(e, encoded);
        case OptionFamily::kBootFileName: return BootFileNameFamily(e, encoded, option67);
    }
    // Reached only for an OptionFamily value not listed in the switch.
    return Verdict::Refuse(dhcp_text::kGeneralFormat);
}

}  // namespace quilo
