// Arbitrary DHCP settings texts: every validator must answer (accept or give
// a message) without reading or writing out of bounds, and what it accepts
// must respect the wire limits. The first byte picks a prefix so that the
// random rest reaches the families behind the option codes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/console_hooks.h"
#include "dhcp/config/address_fields.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/config/console_fields.h"
#include "dhcp/config/dhcp_options.h"
#include "dhcp/config/mac_filters.h"
#include "dhcp/config/settings_block.h"
#include "dhcp/config/static_leases.h"

namespace {

const char* const kPrefixes[] = {
    "",     "9|",   "121|", "249|", "67|",  "252|", "2|",   "13|",   "23|", "25|",  "117|", "43|",
    "123|", "128|", "68|",  "0|",   "16|",  "21|",  "19|",  "12|",   "1|",  "0?",   "6?",   "0i?",
    "01:02:03:04:05:06|",   "10.0.0.1,",    "10.0.0.0,255.0.0.0,", "/", "pxequilo.0|", "300|",
};

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckTable(const quilo::BootFileTable& table) {
    for (const auto& slot : table.slots) {
        Check(slot.name.back() == '\0');
        Check(slot.Name().size() <= quilo::kBootFileNameMax);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quilo;
    if (size == 0) return 0;
    const size_t prefixCount = sizeof kPrefixes / sizeof kPrefixes[0];
    std::string text = std::string(kPrefixes[data[0] % prefixCount]) +
                       std::string(reinterpret_cast<const char*>(data + 1), size - 1);

    EncodedOption encoded;
    BootFileTable option67;
    Verdict option = validateDhcpOption(text, encoded, option67);
    Check(option.ok == option.message.empty());
    if (option) Check(encoded.size == 2 + encoded.PayloadLength() || encoded.size == 0);
    Check(encoded.size <= encoded.bytes.size());
    CheckTable(option67);

    for (int kind : {kAddressSingle, kAddressMask, kAddressRouters, kAddressDns}) {
        AddressFieldValue value;
        Verdict verdict = validateAddressField(kind, text, value);
        Check(verdict.ok == verdict.message.empty());
        Check(value.option.size <= value.option.bytes.size());
    }

    BootFileTable bootFiles;
    Verdict bootFile = validateBootFile(text, bootFiles);
    Check(bootFile.ok == bootFile.message.empty());
    CheckTable(bootFiles);
    BootFileTable against = option67;
    validateBootFile(text, against);
    CheckTable(against);
    BootFileTable overwrite;
    validateOverwrite252(text, overwrite);
    CheckTable(overwrite);
    BootFileTable raw;
    parseBootFileList(text, raw);  // unchecked text straight into the parser
    CheckTable(raw);

    StaticLease lease;
    Check(validateStaticLease(text, lease).ok == lease.active);
    MacFilter filter;
    Check(validateMacFilter(text, filter).ok == filter.active);

    // The same text typed into a field of the console, and the input read as
    // a console block (repeated to the block's size).
    DhcpSettings settings;
    const auto fields = DhcpFieldNames();
    SetDhcpField(settings, fields[data[0] % fields.size()], text, data[0] & 1);
    if (data[0] % 8 != 0) return 0;  // the block is big: decode it for one input in eight
    std::vector<uint8_t> block(kDhcpSettingsBlockSize);
    for (size_t i = 0; i < block.size(); ++i) block[i] = data[i % size];
    auto decoded = DecodeDhcpSettingsBlock(block);
    Check(decoded.has_value());
    CheckTable(decoded->bootFiles);
    RenderDhcpSettings(*decoded);
    Check(EncodeDhcpSettingsBlock(*decoded).size() == kDhcpSettingsBlockSize);
    return 0;
}
