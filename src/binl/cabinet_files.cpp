/*
 * Reads a cabinet below one root, expands its single member with ExpandCabinet and writes the
 * result below another root with kReplace.
 */
#include "binl/cabinet_files.h"

#include "archive/cabinet.h"
#include "binl/root_files.h"

namespace quilo::binl {

bool ExpandCabinetFile(const std::string& root, std::string_view source, const std::string& destinationRoot,
                       std::string_view destination) {
    auto cabinet = ReadFile(root, source);
    if (!cabinet) return false;
    auto member = ExpandCabinet(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cabinet->data()), cabinet->size()));
    return member && WriteFile(destinationRoot, destination, *member, WriteMode::kReplace) == WriteResult::kWritten;
}

}  // namespace quilo::binl
