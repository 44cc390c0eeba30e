// Arbitrary bytes as a PE image: parsing and every resource look-up stay
// inside the buffer, and a resource found lies within it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/pe_resources.h"

namespace {

void Check(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    auto image = quilo::PeImage::Parse(bytes);
    if (!image) return;
    (void)image->FileVersion();
    const quilo::ResourceKey types[] = {uint16_t{16}, uint16_t{23}, std::u16string(u"MUI"), std::u16string(u"mui")};
    const quilo::ResourceKey names[] = {uint16_t{1}, std::u16string(u"BOOTMGR.XSL")};
    for (const auto& type : types) {
        for (const auto& name : names) {
            auto found = image->FindResource(type, name);
            if (found && (found->data() < data || found->data() + found->size() > data + size)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(data, size);
    // Random bytes seldom look like a PE image; the same bytes behind valid
    // DOS and PE signatures reach the headers, sections and resources.
    if (size < 0x60) return 0;
    std::basic_string<uint8_t> shaped(data, size);
    shaped[0] = 'M';
    shaped[1] = 'Z';
    const uint8_t peAt[4] = {0x40, 0, 0, 0};
    shaped.replace(0x3C, 4, peAt, 4);
    const uint8_t signature[4] = {'P', 'E', 0, 0};
    shaped.replace(0x40, 4, signature, 4);
    shaped[0x40 + 4 + 16] = static_cast<uint8_t>(shaped[0x40 + 4 + 16] | 0x70);  // room for an optional header
    shaped[0x40 + 24] = 0x0B;
    shaped[0x40 + 25] = static_cast<uint8_t>(data[0] & 1 ? 0x02 : 0x01);
    Check(shaped.data(), shaped.size());
    return 0;
}
