#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quilo {

// The resource directory of a PE image (a Windows program or an EFI
// application), read from its bytes in memory. Every offset, count and size
// taken from the file is checked against the buffer, so a damaged or hostile
// file yields "not loaded" or "no such resource", never a read outside it.
//
// Layout read here:
//   0x00 "MZ" ... 0x3C u32 offset of the PE header
//   PE header: "PE\0\0", COFF header (20 bytes: sections at +2, optional
//     header size at +16), optional header (magic 0x10B or 0x20B; the data
//     directories begin at +96 or +112, entry 2 is the resource table),
//     then the section table (40 bytes each: virtual size +8, virtual
//     address +12, raw size +16, raw offset +20).
//   Resource directory: 16-byte header (named entries at +12, id entries at
//     +14), then 8-byte entries: name (high bit: offset of a UTF-16 counted
//     string, else an id) and target (high bit: sub-directory, else a data
//     entry: RVA, size, code page, reserved). Three levels: type, name,
//     language.

// A resource type or name: a number or a text (compared without regard to
// case, as the resource loader does).
using ResourceKey = std::variant<uint16_t, std::u16string>;

inline constexpr uint16_t kResourceTypeVersion = 16;  // RT_VERSION

class PeImage {
public:
    // Reads the headers and section table; none when the bytes are not a PE
    // image whose resource table (if it has one) lies inside the file. The
    // image refers to the bytes, which must outlive it.
    static std::optional<PeImage> Parse(std::span<const uint8_t> bytes);

    // Bytes of the first language of the resource (type, name), or none.
    std::optional<std::span<const uint8_t>> FindResource(const ResourceKey& type, const ResourceKey& name) const;
    bool HasResource(const ResourceKey& type, const ResourceKey& name) const {
        return FindResource(type, name).has_value();
    }
    // The 64-bit file version of the version resource (most significant part
    // first), 0 when there is none or it is malformed.
    uint64_t FileVersion() const;

private:
    struct Section {
        uint32_t virtualAddress;
        uint32_t rawSize;
        uint32_t rawOffset;
    };
    std::optional<size_t> OffsetOfRva(uint32_t rva, uint32_t size) const;
    std::optional<uint32_t> FindEntry(uint32_t directory, const ResourceKey* key, bool wantDirectory) const;
    bool NameMatches(uint32_t nameField, const ResourceKey& key) const;

    std::span<const uint8_t> bytes_;
    std::vector<Section> sections_;
    size_t resourceOffset_ = 0;  // file offset of the resource directory
    size_t resourceSize_ = 0;    // 0: the image has no resources
};

}  // namespace quilo
