#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quilo::test {

// A cabinet with one folder stored without compression, holding the files
// (name, content) in order; declaredSize, when not negative, replaces the
// size every file record declares.
std::vector<uint8_t> StoredCabinet(const std::vector<std::pair<std::string, std::string>>& files,
                                   int64_t declaredSize = -1);

}  // namespace quilo::test
