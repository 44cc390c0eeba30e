#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "dhcp/config/encoded_option.h"
#include "dhcp/config/verdict.h"

namespace quilo {

// Kinds of the scalar address fields.
enum AddressFieldKind : int {
    kAddressSingle = 0,   // pool start, typed next server: the address
    kAddressMask = 1,     // subnet mask, dotted or "/n": the mask
    kAddressRouters = 3,  // routers: encoded option 3
    kAddressDns = 6,      // name servers: encoded option 6
};

// Result of validateAddressField: address or mask in network order for kinds
// 0 and 1, the encoded option for kinds 3 and 6 (empty for an empty field).
struct AddressFieldValue {
    uint32_t address = 0;
    EncodedOption option;
};

Verdict validateAddressField(int kind, std::string_view text, AddressFieldValue& out);

// A dotted IPv4 address of four decimal numbers 0-255, in network order.
// Leading zeros are decimal. Nothing else converts.
std::optional<uint32_t> ConvertDottedAddress(std::string_view text);

}  // namespace quilo
