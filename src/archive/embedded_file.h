#pragma once
#include <cstdint>
#include <span>

// Files carried inside the program. Each is linked in by the build function
// quilo_embed_file(<library> <Name> <file>), which defines
// quilo::embedded::<Name>() returning the file's bytes; declare it here so
// that users need no generated header.
namespace quilo::embedded {

// The MAC vendor list, a 7z archive (LZMA) with the one member "Quilo.evc".
std::span<const std::uint8_t> VendorNamesArchive();

}  // namespace quilo::embedded
