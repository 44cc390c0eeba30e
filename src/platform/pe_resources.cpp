/*
 * Locates resources in a PE image held in memory. Parse walks the DOS, PE and optional headers to
 * record the section table and the file range of the resource directory. OffsetOfRva maps relative
 * virtual addresses to file offsets through those sections. FindResource descends the type, name
 * and language levels with FindEntry and NameMatches, checking every read against resourceSize_ or
 * the buffer. FileVersion takes the fixed version numbers out of the version resource.
 */
#include "platform/pe_resources.h"

#include <cstring>

namespace quilo {
namespace {

constexpr size_t kDirectoryHeader = 16;
constexpr size_t kDirectoryEntry = 8;
constexpr size_t kDataEntry = 16;
constexpr uint32_t kHighBit = 0x80000000u;
// A resource directory lists at most this many entries per level here; real
// ones hold a few dozen, and the bound keeps a hostile count from costing time.
constexpr uint32_t kMaxEntries = 4096;

// These little-endian reads have no bounds checks of their own, so each caller checks the range
// with Fits first.
uint16_t U16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t U32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Written as length <= size - at so that no sum can wrap around.
bool Fits(size_t size, size_t at, size_t length) { return at <= size && length <= size - at; }

// Only ASCII letters are folded, and other UTF-16 units compare exactly.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

std::optional<PeImage> PeImage::Parse(std::span<const uint8_t> bytes) {
    if (!Fits(bytes.size(), 0, 0x40) || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
    const size_t pe = U32(bytes, 0x3C);
    // The 24 bytes cover the four-byte signature and the 20-byte COFF header read next.
    if (!Fits(bytes.size(), pe, 24) || std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
    const size_t coff = pe + 4;
    const uint16_t sectionCount = U16(bytes, coff + 2);
    const uint16_t optionalSize = U16(bytes, coff + 16);
    const size_t optional = coff + 20;
    if (!Fits(bytes.size(), optional, optionalSize) || optionalSize < 2) return std::nullopt;
    const uint16_t magic = U16(bytes, optional);
    size_t countField = 0;
    // The optional header keeps its count of data directories at 92 in PE32 (0x10B) and at 108 in
    // PE32+ (0x20B), and the directories follow that count.
    if (magic == 0x10B) countField = 92;
    else if (magic == 0x20B) countField = 108;
    else return std::nullopt;
    PeImage image;
    image.bytes_ = bytes;
    const size_t sectionTable = optional + optionalSize;
    // The count is widened before multiplying, so up to 65535 × 40 bytes are checked without
    // wrapping.
    if (!Fits(bytes.size(), sectionTable, static_cast<size_t>(sectionCount) * 40)) return std::nullopt;
    for (size_t i = 0; i < sectionCount; ++i) {
        const size_t at = sectionTable + i * 40;
        image.sections_.push_back({U32(bytes, at + 12), U32(bytes, at + 16), U32(bytes, at + 20)});
    }
    // No resource directory entry: a valid image without resources.
    if (optionalSize < countField + 4) return image;
    const uint32_t directories = U32(bytes, optional + countField);
    // Entry 2 of the 8-byte directories sits at 96 + 16 = 112 for PE32 and at 128 for PE32+.
    const size_t resourceEntry = countField + 4 + 2 * 8;
    // An image with fewer than three directories has no resource entry, which is not an error.
    if (directories < 3 || optionalSize < resourceEntry + 8) return image;
    const uint32_t rva = U32(bytes, optional + resourceEntry);
    const uint32_t size = U32(bytes, optional + resourceEntry + 4);
    if (rva == 0 || size == 0) return image;
    auto offset = image.OffsetOfRva(rva, size);
    // A present table that maps to no section, or is smaller than one directory header, rejects
    // the whole image.
    if (!offset || size < kDirectoryHeader) return std::nullopt;
    image.resourceOffset_ = *offset;
    image.resourceSize_ = size;
    return image;
}

std::optional<size_t> PeImage::OffsetOfRva(uint32_t rva, uint32_t size) const {
    for (const Section& s : sections_) {
        // Example: a section at address 0x3000 with 0x400 raw bytes from offset 0x1800 maps rva
        // 0x3010 with size 0x20 to offset 0x1810.
        if (rva < s.virtualAddress) continue;
        // 64-bit arithmetic keeps rva + size and rawOffset + inside from wrapping.
        const uint64_t inside = static_cast<uint64_t>(rva) - s.virtualAddress;
        if (inside + size > s.rawSize) continue;
        const uint64_t at = static_cast<uint64_t>(s.rawOffset) + inside;
        // The first section that contains the range decides. If its raw data runs past the buffer,
        // the lookup fails instead of trying another section.
        if (at + size > bytes_.size()) return std::nullopt;
        return static_cast<size_t>(at);
    }
    return std::nullopt;
}

bool PeImage::NameMatches(uint32_t nameField, const ResourceKey& key) const {
    // With the high bit clear, the field is an id and matches only a numeric key of the same
    // value.
    if (!(nameField & kHighBit)) {
        const auto* id = std::get_if<uint16_t>(&key);
        return id && nameField == *id;
    }
    const auto* text = std::get_if<std::u16string>(&key);
    if (!text) return false;
    const size_t at = nameField & ~kHighBit;
    if (!Fits(resourceSize_, at, 2)) return false;
    // The string is a 16-bit count of UTF-16 units followed by the units, with no terminator, so
    // the lengths are compared before any unit.
    const size_t length = U16(bytes_, resourceOffset_ + at);
    if (length != text->size() || !Fits(resourceSize_, at + 2, length * 2)) return false;
    for (size_t i = 0; i < length; ++i)
        if (Upper(static_cast<char16_t>(U16(bytes_, resourceOffset_ + at + 2 + i * 2))) != Upper((*text)[i]))
            return false;
    return true;
}

// The target of the first entry of a directory (offset within the resource
// table) that matches the key (any entry when key is null) and is, or is not,
// a sub-directory.
std::optional<uint32_t> PeImage::FindEntry(uint32_t directory, const ResourceKey* key, bool wantDirectory) const {
    if (!Fits(resourceSize_, directory, kDirectoryHeader)) return std::nullopt;
    const size_t base = resourceOffset_ + directory;
    // Named and id entries together form one run of 8-byte entries after the header.
    const uint32_t count = static_cast<uint32_t>(U16(bytes_, base + 12)) + U16(bytes_, base + 14);
    if (count > kMaxEntries) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = directory + kDirectoryHeader + static_cast<size_t>(i) * kDirectoryEntry;
        if (!Fits(resourceSize_, entry, kDirectoryEntry)) return std::nullopt;
        const uint32_t name = U32(bytes_, resourceOffset_ + entry);
        const uint32_t target = U32(bytes_, resourceOffset_ + entry + 4);
        // Entries of the wrong kind are skipped, so a data entry at the type or name level is
        // never followed as a directory.
        if (((target & kHighBit) != 0) != wantDirectory) continue;
        if (key && !NameMatches(name, *key)) continue;
        return target & ~kHighBit;
    }
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> PeImage::FindResource(const ResourceKey& type, const ResourceKey& name) const {
    if (resourceSize_ == 0) return std::nullopt;
    auto names = FindEntry(0, &type, true);
    if (!names) return std::nullopt;
    auto languages = FindEntry(*names, &name, true);
    if (!languages) return std::nullopt;
    // No language is chosen: the first data entry wins.
    auto data = FindEntry(*languages, nullptr, false);
    if (!data || !Fits(resourceSize_, *data, kDataEntry)) return std::nullopt;
    // A data entry starts with the RVA and size of its data, which map through the sections like
    // any other address.
    const uint32_t rva = U32(bytes_, resourceOffset_ + *data);
    const uint32_t size = U32(bytes_, resourceOffset_ + *data + 4);
    auto offset = OffsetOfRva(rva, size);
    if (!offset) return std::nullopt;
    return bytes_.subspan(*offset, size);
}

uint64_t PeImage::FileVersion() const {
    // VS_VERSIONINFO: length, value length, type (2 bytes each), the key
    // "VS_VERSION_INFO" in UTF-16 with its zero, padding to 4 bytes, then
    // VS_FIXEDFILEINFO: signature 0xFEEF04BD, structure version, file
    // version most significant, least significant, ...
    auto resource = FindResource(kResourceTypeVersion, uint16_t{1});
    if (!resource) return 0;
    std::span<const uint8_t> info = *resource;
    // Skips the three 16-bit fields, then steps through 16-bit units up to the zero that ends the
    // key.
    size_t at = 6;
    while (Fits(info.size(), at, 2) && U16(info, at) != 0) at += 2;
    // Steps past the zero and rounds up to 4: with the 15-character key the zero sits at 36, so
    // the fixed block starts at 40.
    at = (at + 2 + 3) & ~size_t{3};
    if (!Fits(info.size(), at, 16) || U32(info, at) != 0xFEEF04BDu) return 0;
    return static_cast<uint64_t>(U32(info, at + 8)) << 32 | U32(info, at + 12);
}

}  // namespace quilo
