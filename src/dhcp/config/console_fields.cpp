/*
 * Applies one named field of the DHCP settings from console text and renders the settings back as
 * "name = value" lines. SetDhcpField cuts the text at NUL, checks its length against the field's
 * limit, and dispatches by exact name or by list slot. Each setter stores the text together with
 * the values derived from it, and a refused text leaves the settings unchanged. The Boot File, the
 * option entries and the BINL mode interact through the Boot File and option-67 tables, so
 * SetOption and SetMode work on a copy and commit only when the change is accepted.
 */
#include "dhcp/config/console_fields.h"

#include <cstdio>

#include "dhcp/config/dhcp_messages.h"
#include "dhcp/config/settings_block.h"
#include "dhcp/config/text_util.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

using dhcp_text_util::ParseDecimal;

// Each byte becomes two uppercase hex digits, with the separator between bytes only. Example:
// {0x0A, 0xFF} with ':' gives "0A:FF".
std::string Hex(std::span<const uint8_t> bytes, char separator = ' ') {
    std::string out;
    // Four bytes hold two digits and the terminating zero.
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i) out += separator;
        out += pair;
    }
    return out;
}

// "-" marks a field that encodes no option, such as an empty DNS or gateway list.
std::string OptionLine(const EncodedOption& option) { return option.Empty() ? "-" : Hex(option.Wire()); }

void RenderTable(std::vector<std::string>& lines, const char* title, const BootFileTable& table) {
    // An empty table prints nothing, not even its title. Undeclared slots are skipped below.
    if (table.Empty()) return;
    for (int i = 0; i < kArchSlotCount; ++i) {
        const auto& slot = table.slots[i];
        if (!slot.declared) continue;
        // Example: "  Boot File slot 6i: "a.efi" code 0, length 6, exists, 3 blocks".
        lines.push_back(std::string("  ") + title + " slot " + ArchSlotTag(i) + ": \"" + std::string(slot.Name()) +
                        "\" code " + std::to_string(slot.code) + ", length " + std::to_string(slot.length) +
                        (slot.fromDefault ? ", default" : "") + (slot.exists ? ", exists, " : ", ") +
                        std::to_string(slot.size) + " blocks");
    }
}

// Rebuilds the option-67 table from the records, in slot order, against the
// Boot File table when one is set. The first refused record's message is
// returned (the one being set is the only one that can fail anew).
Verdict RederiveOptions(DhcpSettings& s, size_t changed) {
    // The option-67 table is rebuilt from scratch, so removing or changing an entry also drops
    // what it contributed.
    s.option67.Clear();
    for (size_t i = 0; i < s.options.size(); ++i) {
        auto& record = s.options[i];
        record.encoded = EncodedOption{};
        if (record.text.empty()) continue;
        const bool bootFileName = IsBootFileNameEntry(record.text);
        // When a Boot File is set, an option-67 entry is parsed against the Boot File table, so it
        // must agree with it. Otherwise it is parsed against the option-67 table built so far.
        BootFileTable scratch = bootFileName && !s.bootFiles.Empty() ? s.bootFiles : s.option67;
        Verdict verdict = validateDhcpOption(record.text, record.encoded, scratch);
        if (!verdict) {
            // An earlier or later record that fails is not blamed on this change; it keeps its
            // text but encodes nothing.
            if (i == changed) return verdict;
            record.encoded = EncodedOption{};
            continue;
        }
        // Option 67 contributes a table only when no Boot File is set, so option67 stays cleared
        // while one is.
        if (bootFileName && s.bootFiles.Empty()) s.option67 = scratch;
    }
    return Verdict::Accept();
}

// The option-67 table takes part when an option entry begins "67|", so a
// Boot File is refused while option 67 is set.
Verdict SetBootFile(DhcpSettings& s, std::string_view text) {
    BootFileTable table;
    // An empty text is accepted without parsing and leaves an all-zero Boot File table.
    if (!text.empty()) {
        for (const auto& record : s.options)
            if (IsBootFileNameEntry(record.text)) table = s.option67;
        // Parsing against the option-67 table (when an option entry is a boot-file entry) makes
        // the Boot File match that table or be refused as inconsistent.
        if (Verdict verdict = validateBootFile(text, table); !verdict) return verdict;
    }
    // The text and table are written only after acceptance, so a refusal keeps the previous Boot
    // File.
    s.bootFileText = text;
    s.bootFiles = table;
    return Verdict::Accept();
}

Verdict SetOption(DhcpSettings& s, size_t index, std::string_view text) {
    // Every record is re-validated on the copy; the settings change only if the edited record is
    // accepted.
    DhcpSettings candidate = s;
    candidate.options[index].text = text;
    Verdict verdict = RederiveOptions(candidate, index);
    if (verdict) s = std::move(candidate);
    return verdict;
}

Verdict SetAddressText(std::string& textField, EncodedOption* option, uint32_t* address, int kind,
                       std::string_view text) {
    AddressFieldValue value;
    Verdict verdict = validateAddressField(kind, text, value);
    if (!verdict) return verdict;
    // The text and derived value are stored only on acceptance. The null pointer selects whether
    // the address or the encoded option is kept.
    textField = text;
    if (option) *option = value.option;
    if (address) *address = value.address;
    return Verdict::Accept();
}

Verdict SetNumber(int32_t& field, const std::string& name, std::string_view text, long long low, long long high) {
    auto value = ParseDecimal(text);
    // The bounds are inclusive, and text that does not parse as a number gets the same
    // out-of-range message.
    if (!value || *value < low || *value > high) return Verdict::Refuse(dhcp_text::NumberOutOfRange(name, low, high));
    field = static_cast<int32_t>(*value);
    return Verdict::Accept();
}

void SetMode(DhcpSettings& s, std::string_view text, bool binlEnabled) {
    // Any text is accepted; the stored text is rewritten to the mode actually used, so "x" is
    // stored as "1".
    s.bootManagerMode = BootManagerMode(text);
    s.bootManagerModeText = std::to_string(s.bootManagerMode);
    s.overwrite252.Clear();
    // Modes 2 and 3 rebuild the option-252 table from the composed list, while mode 1 leaves it
    // cleared.
    if (auto overwrite = ComposeOverwrite252(s.bootManagerMode); !overwrite.empty())
        validateOverwrite252(overwrite, s.overwrite252);
    if (!binlEnabled) return;
    // The BINL add-on serves its own boot programs; option 67 stays out.
    DhcpSettings candidate = s;
    // Boot-file option entries are emptied and the option-67 table cleared so that SetBootFile
    // parses the composed list against an empty table.
    for (auto& record : candidate.options)
        if (IsBootFileNameEntry(record.text)) record.text.clear();
    candidate.option67.Clear();
    // If the composed list is refused, the mode and option-252 changes already made on s stay,
    // while the Boot File and options are left as they were.
    if (SetBootFile(candidate, ComposeBootFileList(s.bootManagerMode))) s = std::move(candidate);
}

// Largest text each field can hold in the settings file and the console block.
size_t TextLimit(std::string_view field) {
    if (field.starts_with("DHCP_Option")) return kOptionTextMax;
    if (field.starts_with("DHCP_StaticLease") || field.starts_with("DHCP_MacFilter")) return kListEntryTextMax;
    if (field == "DHCP_DomainName") return kDomainNameMax;
    if (field == "DHCP_DNS" || field == "DHCP_DefaultGateway") return kAddressListTextMax;
    if (field == "DHCP_BootFile") return kBootFileTextMax;
    // The remaining scalar fields (pool start, size, lease time, mask, next server, filters, mode)
    // share the address-text limit.
    return kAddressTextMax;
}

// "DHCP_Option7" -> 6 for base "DHCP_Option"; -1 when the name is not a slot of that list.
int ListIndex(std::string_view field, std::string_view base) {
    if (!field.starts_with(base)) return -1;
    auto number = ParseDecimal(field.substr(base.size()));
    // Slots are 1-based in names and 0-based in storage. "DHCP_Option0", "DHCP_Option07" and
    // numbers above kDhcpListSlots are refused.
    if (!number || *number < 1 || *number > kDhcpListSlots || field.substr(base.size()).starts_with("0")) return -1;
    return static_cast<int>(*number - 1);
}

}  // namespace

std::vector<std::string> DhcpFieldNames() {
    std::vector<std::string> names = {"DHCP_IP_Pool",    "DHCP_PoolSize",     "DHCP_LeaseTime",
                                      "DHCP_DomainName", "DHCP_ProcMacFilter", "DHCP_ProcStatLeases",
                                      "DHCP_NextServer", "DHCP_IP_Mask",      "DHCP_DNS",
                                      "DHCP_DefaultGateway", "DHCP_BootFile", "DHCP_BINL_BM_Mode"};
    // After the 12 scalar names come kDhcpListSlots numbered names for each of the three lists.
    for (const char* base : {"DHCP_Option", "DHCP_StaticLease", "DHCP_MacFilter"})
        for (int i = 1; i <= kDhcpListSlots; ++i) names.push_back(DhcpListKey(base, i));
    return names;
}

Verdict SetDhcpField(DhcpSettings& s, std::string_view field, std::string_view text, bool binlEnabled) {
    const std::string name(field);
    text = dhcp_text_util::UpToNul(text);
    // The length is checked before the field name is looked at, so an over-long text for an
    // unknown field gets the length message.
    if (text.size() > TextLimit(field)) return Verdict::Refuse(dhcp_text::TextTooLong(name, TextLimit(field)));

    if (field == "DHCP_IP_Pool") {
        // An empty pool start is accepted and stored as address 0; other address fields go
        // straight to validation.
        if (text.empty()) {
            s.poolStartText.clear();
            s.poolStart = 0;
            return Verdict::Accept();
        }
        return SetAddressText(s.poolStartText, nullptr, &s.poolStart, kAddressSingle, text);
    }
    if (field == "DHCP_PoolSize") return SetNumber(s.poolSize, name, text, 0, 65535);
    // Lease times beyond this would overflow the seconds of options 51, 58 and 59.
    if (field == "DHCP_LeaseTime") return SetNumber(s.leaseTime, name, text, 1, INT32_MAX / 60);
    if (field == "DHCP_ProcMacFilter") return SetNumber(s.procMacFilter, name, text, kMacFilterOff, kMacFilterAccept);
    if (field == "DHCP_ProcStatLeases") return SetNumber(s.procStatLeases, name, text, 0, 1);
    if (field == "DHCP_DomainName") {
        s.domainName = text;
        return Verdict::Accept();
    }
    if (field == "DHCP_NextServer") {
        // The keywords and the empty text skip validation; the address is only checked here, and
        // ApplyNextServer stores the text and what follows from it.
        if (!text.empty() && text != "Automatic" && text != "None") {
            AddressFieldValue value;
            if (Verdict verdict = validateAddressField(kAddressSingle, text, value); !verdict) return verdict;
        }
        ApplyNextServer(std::string(text), s);
        return Verdict::Accept();
    }
    if (field == "DHCP_IP_Mask") return SetAddressText(s.maskText, nullptr, &s.mask, kAddressMask, text);
    if (field == "DHCP_DNS") return SetAddressText(s.dnsText, &s.dns, nullptr, kAddressDns, text);
    if (field == "DHCP_DefaultGateway") return SetAddressText(s.routersText, &s.routers, nullptr, kAddressRouters, text);
    if (field == "DHCP_BootFile") return SetBootFile(s, text);
    if (field == "DHCP_BINL_BM_Mode") {
        SetMode(s, text, binlEnabled);
        return Verdict::Accept();
    }
    // Exact names are tried first, so list names are reached only when no scalar field matched.
    if (int i = ListIndex(field, "DHCP_Option"); i >= 0) return SetOption(s, static_cast<size_t>(i), text);
    if (int i = ListIndex(field, "DHCP_StaticLease"); i >= 0) {
        StaticLease lease;
        // An empty text clears the slot to a default lease that carries only the empty text.
        if (!text.empty())
            if (Verdict verdict = validateStaticLease(text, lease); !verdict) return verdict;
        lease.text = text;
        s.staticLeases[i] = lease;
        return Verdict::Accept();
    }
    if (int i = ListIndex(field, "DHCP_MacFilter"); i >= 0) {
        MacFilter filter;
        if (!text.empty())
            if (Verdict verdict = validateMacFilter(text, filter); !verdict) return verdict;
        filter.text = text;
        s.macFilters[i] = filter;
        return Verdict::Accept();
    }
    // Reached by any name that is neither a scalar field nor a valid list slot.
    return Verdict::Refuse(dhcp_text::UnknownField(name));
}

std::vector<std::string> RenderDhcpSettings(const DhcpSettings& s) {
    std::vector<std::string> lines;
    auto line = [&](const std::string& name, const std::string& value) { lines.push_back(name + " = " + value); };
    // Each line shows the stored text followed by the derived value in parentheses, so a mismatch
    // between the two is visible.
    line("DHCP_IP_Pool", s.poolStartText + " (" + DottedAddress(s.poolStart) + ")");
    line("DHCP_PoolSize", std::to_string(s.poolSize));
    line("DHCP_LeaseTime", std::to_string(s.leaseTime) + " minutes");
    line("DHCP_DomainName", s.domainName);
    line("DHCP_ProcMacFilter", std::to_string(s.procMacFilter));
    line("DHCP_ProcStatLeases", std::to_string(s.procStatLeases));
    line("DHCP_NextServer", s.nextServerText + " (" +
                                (s.nextServerAutomatic ? std::string("automatic") : DottedAddress(s.nextServer)) +
                                ")");
    line("DHCP_IP_Mask", s.maskText + " (" + DottedAddress(s.mask) + ")");
    line("DHCP_DNS", s.dnsText + " (" + OptionLine(s.dns) + ")");
    line("DHCP_DefaultGateway", s.routersText + " (" + OptionLine(s.routers) + ")");
    line("DHCP_BootFile", s.bootFileText);
    // Each derived table is printed right after the field it came from: the Boot File table here,
    // option 252 after the mode, option 67 after the options.
    RenderTable(lines, "Boot File", s.bootFiles);
    line("DHCP_BINL_BM_Mode", s.bootManagerModeText + " (mode " + std::to_string(s.bootManagerMode) + ")");
    RenderTable(lines, "Option 252", s.overwrite252);
    for (int i = 0; i < kDhcpListSlots; ++i) {
        const auto& record = s.options[i];
        line(DhcpListKey("DHCP_Option", i + 1), record.text + (record.text.empty() ? "" : " (" + OptionLine(record.encoded) + ")"));
    }
    RenderTable(lines, "Option 67", s.option67);
    for (int i = 0; i < kDhcpListSlots; ++i) {
        const auto& lease = s.staticLeases[i];
        // Active leases show the MAC and address, and an inactive lease with text is marked
        // "(ignored)".
        std::string derived = lease.active ? " (" + Hex(lease.mac, ':') + " -> " + DottedAddress(lease.address) + ")"
                                           : (lease.text.empty() ? "" : " (ignored)");
        line(DhcpListKey("DHCP_StaticLease", i + 1), lease.text + derived);
    }
    for (int i = 0; i < kDhcpListSlots; ++i) {
        const auto& filter = s.macFilters[i];
        std::string derived = filter.active ? " (" + Hex(filter.mac, ':') + " mask " + Hex(filter.mask, ':') + ")"
                                            : (filter.text.empty() ? "" : " (ignored)");
        line(DhcpListKey("DHCP_MacFilter", i + 1), filter.text + derived);
    }
    return lines;
}

Verdict SetDhcpFieldInBlock(std::vector<uint8_t>& block, std::string_view field, std::string_view text,
                            bool binlEnabled) {
    auto settings = DecodeDhcpSettingsBlock(block);
    // A block that does not decode is refused with the block-size message and left unchanged.
    if (!settings) return Verdict::Refuse(dhcp_text::kBlockWrongSize);
    Verdict verdict = SetDhcpField(*settings, field, text, binlEnabled);
    // The block is re-encoded only after an accepted change, so a refusal leaves its bytes as they
    // were.
    if (verdict) block = EncodeDhcpSettingsBlock(*settings);
    return verdict;
}

std::vector<std::string> RenderDhcpSettingsBlock(std::span<const uint8_t> block) {
    auto settings = DecodeDhcpSettingsBlock(block);
    // A block that does not decode renders as a single line carrying the block-size message.
    if (!settings) return {dhcp_text::kBlockWrongSize};
    return RenderDhcpSettings(*settings);
}

}  // namespace quilo
