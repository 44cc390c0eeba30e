#pragma once
#include <map>
#include <string>
#include <string_view>

// Build-time conversion of the public IEEE assignment registries (Debian's
// ieee-data text files) into the MAC vendor list the program carries.
namespace quilo::vendorbuild {

// A short, readable name of at most 8 letters and digits for an organization:
// legal forms and generic trade words after the first word are dropped, the
// remaining words are joined in capitalised form and the result is cut to 8,
// so "Cisco Systems, Inc" gives "Cisco" and "Hewlett Packard" "HewlettP".
std::string AbbreviateVendorName(std::string_view organization);

// Prefix text ("00:00:0C" or "70:B3:D5:F2:F0:00/36") to abbreviated name; the
// ordering of the map keeps the generated list the same from build to build.
using VendorList = std::map<std::string, std::string>;

// Adds the assignments of one registry text: 24-bit (MA-L, "oui.txt") or
// 36-bit (MA-S "oui36.txt", IAB "iab.txt"). The first name seen for a prefix
// is kept. Returns the number of assignments read.
int AddRegistry24(std::string_view text, VendorList& list);
int AddRegistry36(std::string_view text, VendorList& list);

// The list file: a comment header, then one "prefix<TAB>name" line per entry,
// 24-bit entries first.
std::string FormatVendorList(const VendorList& list24, const VendorList& list36);

}  // namespace quilo::vendorbuild
