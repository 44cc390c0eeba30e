#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilo {

// Expands a single-member cabinet (Windows distributions ship files such as
// "SETUPLDR.EX_", "STARTROM.N1_" and "*.in_" compressed this way) held in
// memory and returns the member's content. Only the first member is taken;
// its stored name plays no part, so nothing is ever written by a name that
// came from the cabinet. A member larger than maxSize is refused, so a
// cabinet that declares or decodes to a huge size cannot exhaust memory.
// Returns none and sets *error when the cabinet cannot be read or decoded.
// A file packed in the older single-file format (beginning "SZDD") is
// expanded the same way.
std::optional<std::string> ExpandCabinet(std::span<const uint8_t> cabinet, size_t maxSize = 64u << 20,
                                         std::string* error = nullptr);

// Extracts the member named `name` (compared without regard to case, by its
// last path component) from a cabinet of many files, such as a distribution's
// "driver.cab". Limits and errors as above.
std::optional<std::string> ExtractCabinetMember(std::span<const uint8_t> cabinet, std::string_view name,
                                                size_t maxSize = 64u << 20, std::string* error = nullptr);

}  // namespace quilo
