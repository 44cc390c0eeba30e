#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dhcp/config/boot_files.h"
#include "dhcp/config/encoded_option.h"
#include "dhcp/config/verdict.h"

namespace quilo {

inline constexpr size_t kOptionTextMax = 569;

// One "DHCP_Option<n>" entry. An accepted option-67 entry is the marker
// code 67, length 0; the answer takes the client's name from the option-67
// table instead.
struct OptionRecord {
    std::string text;
    EncodedOption encoded;
    bool operator==(const OptionRecord&) const = default;
};

// Validates one option entry and encodes it. A "67|" entry is parsed into
// option67 (see parseBootFileList for how a non-empty table is compared).
Verdict validateDhcpOption(std::string_view text, EncodedOption& encoded, BootFileTable& option67);

// Code of an option entry ("067|x" -> 67), or -1 when the text does not
// begin with a code of 0 to 255 and "|".
int OptionCodeOf(std::string_view text);
// An option-67 entry: its list goes to the option-67 table.
inline bool IsBootFileNameEntry(std::string_view text) { return OptionCodeOf(text) == 67; }

// Address encoding shared by the address families and the router and
// name-server fields: comma-separated dotted addresses, each neither 0.0.0.0
// nor 255.255.255.255, at most 63 of them. Returns false on any failure.
bool EncodeAddressList(std::string_view list, uint8_t code, EncodedOption& encoded);

}  // namespace quilo
