#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "regex/regex.h"

namespace quilo {

// Extracts every regular file of a 7z archive held in memory whose path
// (as stored, "/" separated) matches the pattern as a whole into the
// directory, creating sub-directories and replacing files that exist.
// Returns the number of files written, or -1 when the archive cannot be read
// or a file cannot be written; the reason is then in *error (when given).
// Members whose path would leave the directory (absolute, "..") and links are
// skipped.
int Extract7zArchive(std::span<const uint8_t> archive, const Regex& pattern, const std::string& directory,
                     std::string* error = nullptr);

// Hands every regular file of a 7z archive held in memory whose stored path
// matches the pattern as a whole to `take`, with its path ("/" separated,
// "\\" turned into "/") and its content; the caller decides where it goes.
// Members whose path is absolute or holds "..", and links, are skipped. Stops
// at the first `take` that returns false. Returns the number of members taken,
// or -1 when the archive cannot be read or `take` refused one (*error then
// says why when the archive was at fault).
int Read7zMembers(std::span<const uint8_t> archive, const Regex& pattern,
                  const std::function<bool(const std::string& path, std::string_view content)>& take,
                  std::string* error = nullptr);

// The coder that Write7zArchive packs with.
enum class SevenZipCoder { Lzma, Lzma2 };

struct ArchiveMember {
    std::string path;
    std::string content;
};

// Packs the members into a 7z archive in memory (the build tools and tests
// make the archives the program carries with it). Returns an empty vector and
// sets *error on failure.
std::vector<uint8_t> Write7zArchive(const std::vector<ArchiveMember>& members, SevenZipCoder coder,
                                    std::string* error = nullptr);

}  // namespace quilo
