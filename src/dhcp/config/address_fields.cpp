#include "dhcp/config/address_fields.h"

#include <arpa/inet.h>

#include <cstring>

#include "dhcp/config/dhcp_messages.h"
#include "dhcp/config/dhcp_options.h"
#include "dhcp/config/patterns.h"
#include "dhcp/config/text_util.h"

namespace quilo {
namespace {

using namespace dhcp_text_util;

constexpr uint32_t kNoAddress = 0;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Usable as a host address: converts and is neither 0.0.0.0 nor 255.255.255.255.
std::optional<uint32_t> UsableAddress(std::string_view text) {
    auto address = ConvertDottedAddress(text);
    if (!address || *address == kNoAddress || *address == kAllOnes) return std::nullopt;
    return address;
}

Verdict SingleAddress(std::string_view text, AddressFieldValue& out) {
    // The shape is checked before the value, so a malformed text and an out-of-range number get
    // different messages.
    if (!dhcp_patterns::BareAddress().FullMatch(text)) return Verdict::Refuse(dhcp_text::kAddressShape);
    auto address = UsableAddress(text);
    if (!address) return Verdict::Refuse(dhcp_text::kAddressInvalid);
    out.address = *address;
    return Verdict::Accept();
}

// Contiguous: top bit set, and no one bit after the first zero bit.
bool ContiguousMask(uint32_t hostOrder) {
    if (!(hostOrder & 0x80000000u)) return false;
    uint32_t inverted = ~hostOrder;
    return (inverted & (inverted + 1)) == 0;
}

Verdict SubnetMask(std::string_view text, AddressFieldValue& out) {
    if (dhcp_patterns::BareAddress().FullMatch(text)) {
        auto mask = UsableAddress(text);
        if (!mask) return Verdict::Refuse(dhcp_text::kMaskInvalidDotted);
        // The bit test needs host order; the stored mask stays in network order.
        if (!ContiguousMask(ntohl(*mask))) return Verdict::Refuse(dhcp_text::kMaskBitPattern);
        out.address = *mask;
        return Verdict::Accept();
    }
    if (dhcp_patterns::MaskPrefix().FullMatch(text)) {
        auto bits = ParseDecimal(text.substr(1));
        if (!bits || *bits < 1 || *bits > 31) return Verdict::Refuse(dhcp_text::kMaskInvalidPrefix);
        out.address = htonl(kAllOnes << (32 - *bits));
        return Verdict::Accept();
    }
    return Verdict::Refuse(dhcp_text::kMaskRequired);
}

Verdict AddressOption(uint8_t code, std::string_view text, AddressFieldValue& out) {
    // An empty field is accepted and clears the option, so no option 3 or 6 is encoded.
    if (text.empty()) {
        out.option = EncodedOption{};
        return Verdict::Accept();
    }
    // The kind values equal the DHCP option codes, so the kind doubles as the option code.
    const bool routers = code == kAddressRouters;
    if (!dhcp_patterns::BareAddressList().FullMatch(text))
        return Verdict::Refuse(routers ? dhcp_text::kRoutersShape : dhcp_text::kDnsShape);
    EncodedOption encoded;
    if (!EncodeAddressList(text, code, encoded))
        return Verdict::Refuse(routers ? dhcp_text::kRoutersInvalid : dhcp_text::kDnsInvalid);
    out.option = encoded;
    return Verdict::Accept();
}

}  // namespace

std::optional<uint32_t> ConvertDottedAddress(std::string_view text) {
    uint32_t hostOrder = 0;
    for (int part = 0; part < 4; ++part) {
        auto dot = text.find('.');
        bool last = part == 3;
        // Parts 0 to 2 must end at a dot, and part 3 must contain none. "1.2.3" fails at part 2,
        // "1.2.3.4.5" fails at part 3, and an empty text fails at part 0.
        if (last != (dot == std::string_view::npos)) return std::nullopt;  // exactly three dots
        auto number = last ? text : text.substr(0, dot);
        // A part longer than three characters is refused before parsing, so "0010" fails while
        // "010" reads as 10.
        if (number.size() > 3) return std::nullopt;
        auto value = ParseDecimal(number);
        if (!value || *value > 255) return std::nullopt;
        hostOrder = hostOrder << 8 | static_cast<uint32_t>(*value);
        if (!last) text.remove_prefix(dot + 1);
    }
    return htonl(hostOrder);
}

bool EncodeAddressList(std::string_view list, uint8_t code, EncodedOption& encoded) {
    EncodedOption result;
    // The layout is the code byte, a length byte, and then 4 bytes per address starting at index
    // 2.
    result.bytes[0] = code;
    size_t length = 0;
    while (true) {
        auto [item, rest] = SplitFirst(list, ',');
        auto address = UsableAddress(item);
        // If any item fails, the function returns false with encoded untouched; one bad address
        // refuses the whole list.
        if (!address || length + 4 > kOptionPayloadMax) return false;
        std::memcpy(&result.bytes[2 + length], &*address, 4);
        length += 4;
        // SplitFirst handed back the whole remaining text, so no comma was found and this was the
        // last item.
        if (item.size() == list.size()) break;  // no comma left
        list = rest;
    }
    result.bytes[1] = static_cast<uint8_t>(length);
    result.size = static_cast<uint16_t>(2 + length);
    encoded = result;
    return true;
}

Verdict validateAddressField(int kind, std::string_view text, AddressFieldValue& out) {
    text = UpToNul(text);
    switch (kind) {
        case kAddressSingle: return SingleAddress(text, out);
        case kAddressMask: return SubnetMask(text, out);
        case kAddressRouters:
        case kAddressDns: return AddressOption(static_cast<uint8_t>(kind), text, out);
        default: return Verdict::Refuse(dhcp_text::kAddressShape);
    }
}

}  // namespace quilo
