/*
 * Converts DhcpSettings to and from the fixed-size block that the console link carries, using the
 * layout table below. BlockWriter and BlockReader walk the block with a running offset and no
 * field names, so Encode and Decode must visit the same fields in the same order with the same
 * widths. The static asserts tie the sum of those widths to the table. The console reads the
 * published settings, or a fresh load when none is published. A stored block replaces the
 * published settings, runs the replaced hook and queues a save of its texts.
 */
#include "dhcp/config/settings_block.h"

#include <algorithm>
#include <cstring>

#include "core/console_hooks.h"
#include "core/paths.h"

namespace quilo {

// The DHCP settings block of the console link. Integers are 32-bit (sizes
// 16-bit) little-endian, as the link's message type; addresses and masks are
// their four bytes in network order; texts are zero-terminated and
// zero-padded within their field. The bytes after the last field are zero.
//
// | Offset | Size        | Field                                             |
// |--------|-------------|---------------------------------------------------|
// |      0 |  16         | DHCP_IP_Pool text                                 |
// |     16 |   4         | pool start address                                |
// |     20 |   4         | DHCP_PoolSize                                     |
// |     24 |   4         | DHCP_LeaseTime (minutes)                          |
// |     28 | 256         | DHCP_DomainName                                   |
// |    284 |   4         | DHCP_ProcMacFilter                                |
// |    288 |   4         | DHCP_ProcStatLeases                               |
// |    292 |  16         | DHCP_NextServer text                              |
// |    308 |   4         | next server automatic (1) or typed (0)            |
// |    312 |   4         | next server address                               |
// |    316 |  16         | DHCP_IP_Mask text                                 |
// |    332 |   4         | mask                                              |
// |    336 | 270         | DHCP_DNS text                                     |
// |    606 | 259         | option 6: encoded size (16 bits), 257 bytes       |
// |    865 | 270         | DHCP_DefaultGateway text                          |
// |   1135 | 259         | option 3, as option 6                             |
// |   1394 | 512         | DHCP_BootFile text                                |
// |   1906 | 14 x 147    | Boot File table (slot layout below)               |
// |   3964 | 10 x 829    | option records: text 570, encoded option 259      |
// |  12254 | 14 x 147    | option-67 table                                   |
// |  14312 | 10 x 64     | static leases: text 50, MAC 6, address 4, active 4|
// |  14952 | 10 x 66     | MAC filters: text 50, MAC 6, mask 6, active 4     |
// |  15612 |   4         | DHCP_BINL_BM_Mode text                            |
// |  15616 |   4         | boot-manager mode                                 |
// |  15620 | 14 x 147    | BCD overwrite table                               |
// |  17678 |  26         | zero                                              |
//
// Boot-file slot (147 bytes): code 1, length 1, name 129, size 4, declared 4,
// from-default 4, exists 4.
namespace {

// code 1 + length 1 + name 129 + four 4-byte fields = 147.
constexpr size_t kSlotBytes = 147;

class BlockWriter {
public:
    // Zero-filled, so unwritten text padding and the tail after the last field stay zero.
    BlockWriter() : block_(kDhcpSettingsBlockSize, 0) {}
    void Text(const std::string& text, size_t field) {
        // At most field-1 bytes are copied, so the field's last byte stays zero; e.g. a
        // 20-character text in a 16-byte field keeps its first 15 characters.
        size_t n = std::min(text.size(), field - 1);
        std::memcpy(Take(field), text.data(), n);
    }
    void Bytes(const void* data, size_t size) { std::memcpy(Take(size), data, size); }
    void U32(uint32_t value) { Little(value, 4); }
    void U16(uint16_t value) { Little(value, 2); }
    void U8(uint8_t value) { Little(value, 1); }
    void Address(uint32_t networkOrder) { Bytes(&networkOrder, 4); }
    std::vector<uint8_t> Finish() { return std::move(block_); }

private:
    void Little(uint32_t value, int width) {
        uint8_t* out = Take(width);
        for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    // Unchecked; the static_assert that kUsedBytes fits the block size keeps each offset within
    // it.
    uint8_t* Take(size_t size) {
        uint8_t* at = block_.data() + offset_;
        offset_ += size;
        return at;
    }
    std::vector<uint8_t> block_;
    size_t offset_ = 0;
};

class BlockReader {
public:
    explicit BlockReader(std::span<const uint8_t> block) : block_(block) {}
    // A text that fills its field is cut before the last byte, as if that
    // byte were its terminating zero.
    std::string Text(size_t field) {
        const auto* at = reinterpret_cast<const char*>(Take(field));
        return std::string(at, strnlen(at, field - 1));
    }
    void Bytes(void* data, size_t size) { std::memcpy(data, Take(size), size); }
    uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
    uint16_t U16() { return static_cast<uint16_t>(Little(2)); }
    uint8_t U8() { return static_cast<uint8_t>(Little(1)); }
    // The raw bytes are copied with no byte swap, so the address stays in network order.
    uint32_t Address() {
        uint32_t value;
        Bytes(&value, 4);
        return value;
    }

private:
    uint32_t Little(int width) {
        const uint8_t* in = Take(width);
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
        return value;
    }
    // Unchecked; DecodeDhcpSettingsBlock accepts only a block of exactly kDhcpSettingsBlockSize,
    // which the layout fits.
    const uint8_t* Take(size_t size) {
        const uint8_t* at = block_.data() + offset_;
        offset_ += size;
        return at;
    }
    std::span<const uint8_t> block_;
    size_t offset_ = 0;
};

void PutOption(BlockWriter& w, const EncodedOption& option) {
    // 2 size bytes plus the full 257-byte array, used or not: 259 bytes per option.
    w.U16(option.size);
    w.Bytes(option.bytes.data(), option.bytes.size());
}

EncodedOption GetOption(BlockReader& r) {
    EncodedOption option;
    // A size from the block is clamped to the array, e.g. 0xFFFF becomes 257, so Wire never
    // reaches past the bytes.
    option.size = std::min<uint16_t>(r.U16(), static_cast<uint16_t>(option.bytes.size()));
    r.Bytes(option.bytes.data(), option.bytes.size());
    return option;
}

void PutTable(BlockWriter& w, const BootFileTable& table) {
    for (const auto& slot : table.slots) {
        w.U8(slot.code);
        w.U8(slot.length);
        w.Bytes(slot.name.data(), slot.name.size());
        w.U32(slot.size);
        w.U32(slot.declared);
        w.U32(slot.fromDefault);
        w.U32(slot.exists);
    }
}

BootFileTable GetTable(BlockReader& r) {
    BootFileTable table;
    for (auto& slot : table.slots) {
        slot.code = r.U8();
        slot.length = r.U8();
        r.Bytes(slot.name.data(), slot.name.size());
        // Whatever the block holds, a name stays within 127 characters and its
        // length byte within the name field, so no reader runs past it.
        std::fill(slot.name.begin() + kBootFileNameMax, slot.name.end(), '\0');
        // The length is clamped to the name field, kBootFileNameMax + 1.
        slot.length = std::min<uint8_t>(slot.length, kBootFileNameMax + 1);
        slot.size = r.U32();
        slot.declared = r.U32();
        slot.fromDefault = r.U32();
        slot.exists = r.U32();
    }
    return table;
}

constexpr size_t kTableBytes = kArchSlotCount * kSlotBytes;
constexpr size_t kOptionBytes = 2 + kOptionPayloadMax + 2;
// The sum of every field width, in the order Encode writes them.
constexpr size_t kUsedBytes = 16 + 4 + 4 + 4 + (kDomainNameMax + 1) + 4 + 4 + 16 + 4 + 4 + 16 + 4 +
                              (kAddressListTextMax + 1) + kOptionBytes + (kAddressListTextMax + 1) + kOptionBytes +
                              (kBootFileTextMax + 1) + kTableBytes +
                              kDhcpListSlots * (kOptionTextMax + 1 + kOptionBytes) + kTableBytes +
                              kDhcpListSlots * (kListEntryTextMax + 1 + 6 + 4 + 4) +
                              kDhcpListSlots * (kListEntryTextMax + 1 + 6 + 6 + 4) + 4 + 4 + kTableBytes;
static_assert(kUsedBytes <= kDhcpSettingsBlockSize, "the DHCP settings no longer fit their console block");
// Any change to a field's width, or to the number of slots or entries, breaks the build here until
// the table is updated.
static_assert(kUsedBytes == 17678, "the layout table above no longer matches the fields");

}  // namespace

std::vector<uint8_t> EncodeDhcpSettingsBlock(const DhcpSettings& s) {
    BlockWriter w;
    w.Text(s.poolStartText, kAddressTextMax + 1);
    w.Address(s.poolStart);
    // Signed values go out as two's complement, e.g. -1 as FF FF FF FF, and the cast back in
    // Decode restores them.
    w.U32(static_cast<uint32_t>(s.poolSize));
    w.U32(static_cast<uint32_t>(s.leaseTime));
    w.Text(s.domainName, kDomainNameMax + 1);
    w.U32(static_cast<uint32_t>(s.procMacFilter));
    w.U32(static_cast<uint32_t>(s.procStatLeases));
    w.Text(s.nextServerText, kAddressTextMax + 1);
    w.U32(s.nextServerAutomatic ? 1 : 0);
    w.Address(s.nextServer);
    w.Text(s.maskText, kAddressTextMax + 1);
    w.Address(s.mask);
    w.Text(s.dnsText, kAddressListTextMax + 1);
    PutOption(w, s.dns);
    w.Text(s.routersText, kAddressListTextMax + 1);
    PutOption(w, s.routers);
    w.Text(s.bootFileText, kBootFileTextMax + 1);
    PutTable(w, s.bootFiles);
    for (const auto& record : s.options) {
        w.Text(record.text, kOptionTextMax + 1);
        PutOption(w, record.encoded);
    }
    PutTable(w, s.option67);
    for (const auto& lease : s.staticLeases) {
        w.Text(lease.text, kListEntryTextMax + 1);
        w.Bytes(lease.mac.data(), lease.mac.size());
        w.Address(lease.address);
        w.U32(lease.active ? 1 : 0);
    }
    for (const auto& filter : s.macFilters) {
        w.Text(filter.text, kListEntryTextMax + 1);
        w.Bytes(filter.mac.data(), filter.mac.size());
        w.Bytes(filter.mask.data(), filter.mask.size());
        w.U32(filter.active ? 1 : 0);
    }
    w.Text(s.bootManagerModeText, kBootManagerModeTextMax + 1);
    w.U32(static_cast<uint32_t>(s.bootManagerMode));
    PutTable(w, s.overwrite252);
    return w.Finish();
}

std::optional<DhcpSettings> DecodeDhcpSettingsBlock(std::span<const uint8_t> block) {
    // Any other size, too short or too long, yields nothing and changes nothing.
    if (block.size() != kDhcpSettingsBlockSize) return std::nullopt;
    BlockReader r(block);
    // The derived forms are taken from the block as they stand; nothing is validated or converted
    // again here.
    DhcpSettings s;
    s.poolStartText = r.Text(kAddressTextMax + 1);
    s.poolStart = r.Address();
    s.poolSize = static_cast<int32_t>(r.U32());
    s.leaseTime = static_cast<int32_t>(r.U32());
    s.domainName = r.Text(kDomainNameMax + 1);
    s.procMacFilter = static_cast<int32_t>(r.U32());
    s.procStatLeases = static_cast<int32_t>(r.U32());
    s.nextServerText = r.Text(kAddressTextMax + 1);
    s.nextServerAutomatic = r.U32() != 0;
    s.nextServer = r.Address();
    s.maskText = r.Text(kAddressTextMax + 1);
    s.mask = r.Address();
    s.dnsText = r.Text(kAddressListTextMax + 1);
    s.dns = GetOption(r);
    s.routersText = r.Text(kAddressListTextMax + 1);
    s.routers = GetOption(r);
    s.bootFileText = r.Text(kBootFileTextMax + 1);
    s.bootFiles = GetTable(r);
    for (auto& record : s.options) {
        record.text = r.Text(kOptionTextMax + 1);
        record.encoded = GetOption(r);
    }
    s.option67 = GetTable(r);
    for (auto& lease : s.staticLeases) {
        lease.text = r.Text(kListEntryTextMax + 1);
        r.Bytes(lease.mac.data(), lease.mac.size());
        lease.address = r.Address();
        lease.active = r.U32() != 0;
    }
    for (auto& filter : s.macFilters) {
        filter.text = r.Text(kListEntryTextMax + 1);
        r.Bytes(filter.mac.data(), filter.mac.size());
        r.Bytes(filter.mask.data(), filter.mask.size());
        filter.active = r.U32() != 0;
    }
    s.bootManagerModeText = r.Text(kBootManagerModeTextMax + 1);
    s.bootManagerMode = static_cast<int32_t>(r.U32());
    s.overwrite252 = GetTable(r);
    return s;
}

std::vector<uint8_t> DhcpSettingsBlockForConsole() {
    auto current = CurrentDhcpSettings();
    if (current) return EncodeDhcpSettingsBlock(*current);
    // With nothing published, the settings are loaded from the file without a lease loader, and
    // that result is not published.
    return EncodeDhcpSettingsBlock(LoadDhcpSettings(CurrentDhcpLoadContext()));
}

void StoreDhcpSettingsFromConsole(const uint8_t* block, size_t size) {
    if (!block) return;
    auto settings = DecodeDhcpSettingsBlock({block, size});
    if (!settings) return;
    auto stored = std::make_shared<const DhcpSettings>(std::move(*settings));
    // The replacement may apply marks to a copy, but the save below writes only texts and scalars,
    // so saving the unmarked stored settings loses nothing.
    ReplaceDhcpSettings(stored);
    QueueDhcpSettingsSave(*stored, IniPath);
}

}  // namespace quilo
