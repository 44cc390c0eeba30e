#pragma once
#include <string>
#include <string_view>

namespace quilo::binl {

// Expands the single-member cabinet `source` (a "*.EX_", "*.N1_", "*.in_" or
// "*.sy_" file below `root`) into `destination` below `destinationRoot` (the
// TFTP root or the private temporary directory), written beside and renamed.
// The member's stored name plays no part. False when the cabinet cannot be
// read or expanded or the destination cannot be written.
bool ExpandCabinetFile(const std::string& root, std::string_view source, const std::string& destinationRoot,
                       std::string_view destination);

}  // namespace quilo::binl
