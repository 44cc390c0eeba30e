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

// The BINL boot components, a 7z archive (LZMA) whose members "BM/PXEQUILO/..."
// are the network boot programs and menu modules of each client class.
std::span<const std::uint8_t> BootComponentsArchive();
// Its manifest: one line per member, "<crc-32 in 8 hex digits> <size> <path>".
std::span<const std::uint8_t> BootComponentsManifest();

}  // namespace quilo::embedded
