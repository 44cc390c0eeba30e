// Arbitrary bytes as a cabinet: expansion either fails or yields at most the
// size limit, and never touches a file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "archive/cabinet.h"

namespace {

void Check(const uint8_t* data, size_t size) {
    constexpr size_t kLimit = 1 << 20;
    std::string error;
    auto member = quilo::ExpandCabinet(std::span<const uint8_t>(data, size), kLimit, &error);
    if (member && member->size() > kLimit) std::abort();
    if (!member && error.empty()) std::abort();
    auto named = quilo::ExtractCabinetMember(std::span<const uint8_t>(data, size), "driver.sys", kLimit);
    if (named && named->size() > kLimit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(data, size);
    // The same bytes behind the cabinet signature and a plausible version
    // reach the folder, file and data records.
    if (size < 36) return 0;
    std::basic_string<uint8_t> shaped(data, size);
    const uint8_t signature[4] = {'M', 'S', 'C', 'F'};
    shaped.replace(0, 4, signature, 4);
    shaped[24] = 3;
    shaped[25] = 1;
    Check(shaped.data(), shaped.size());
    return 0;
}
