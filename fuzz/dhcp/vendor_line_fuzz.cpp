// Arbitrary vendor-list text: every line either parses into a well-formed
// entry or is skipped, and the tables accept whatever the parser yields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dhcp/vendor/vendor_line.h"
#include "dhcp/vendor/vendor_tables.h"

namespace {

void CheckEntry(const quilo::VendorEntry& entry, std::string_view line) {
    using quilo::VendorPrefixKind;
    if (entry.kind == VendorPrefixKind::Oui24 && entry.bits != 24) std::abort();
    if (entry.kind == VendorPrefixKind::Address48 && entry.bits != 48) std::abort();
    if (entry.kind == VendorPrefixKind::Masked) {
        if (entry.bits < 1 || entry.bits > 47) std::abort();
        for (int bit = entry.bits; bit < 48; ++bit)
            if (entry.prefix[bit / 8] & (0x80 >> (bit % 8))) std::abort();
    }
    if (entry.kind == VendorPrefixKind::Oui24)
        for (int i = 3; i < 6; ++i)
            if (entry.prefix[i]) std::abort();
    // The name lies inside the line and holds no blank.
    if (!entry.name.empty() &&
        (entry.name.data() < line.data() || entry.name.data() + entry.name.size() > line.data() + line.size()))
        std::abort();
    for (char c : entry.name)
        if (c == ' ' || c == '\t' || c == '#' || c == '\0') std::abort();
}

void ParseAll(std::string_view text, quilo::OuiTable& oui, quilo::PrefixTable36& prefix36) {
    while (true) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (auto entry = quilo::parseVendorLine(line)) {
            CheckEntry(*entry, line);
            oui.Insert({entry->prefix[0], entry->prefix[1], entry->prefix[2]}, entry->name);
            prefix36.Insert(entry->prefix, entry->name);
            if (!oui.Find({entry->prefix[0], entry->prefix[1], entry->prefix[2]})) std::abort();
            if (!prefix36.Find(entry->prefix)) std::abort();
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quilo::OuiTable oui;
    static quilo::PrefixTable36 prefix36;
    ParseAll(std::string_view(reinterpret_cast<const char*>(data), size), oui, prefix36);
    // Random bytes seldom look like a prefix; the same input read through the
    // list's own alphabet reaches the deeper branches of the parser.
    static constexpr std::string_view alphabet = "0123456789ABCDEFabcdef::--../ \t#3647\r\nXx";
    std::string mapped(size, ' ');
    for (size_t i = 0; i < size; ++i) mapped[i] = alphabet[data[i] % alphabet.size()];
    ParseAll(mapped, oui, prefix36);
    if (oui.Size() > 100000) oui.Clear();
    if (prefix36.Size() > 100000) prefix36.Clear();
    return 0;
}
