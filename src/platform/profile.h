#pragma once
#include <string>
#include <string_view>

namespace quilo {

// Ini ("profile") files with the classic rules: "[section]" headers, "key=value"
// lines, section and key names matched without regard to case, blanks around
// names and values dropped, one pair of matching quotes around a value removed,
// lines before the first section and lines without "=" ignored, the first
// matching key wins.
//
// Parsed files are kept in memory (re-read when the file changes on disk), so a
// lookup costs no file parse. Writes update the copy and rewrite the file;
// inside a ProfileBatch the rewrite happens once, when the outermost batch ends.

// Value of the key, cut to maxLength characters; the default when the file,
// the section or the key is missing.
std::string GetProfileString(const std::string& path, std::string_view section, std::string_view key,
                             std::string_view defaultValue, size_t maxLength = 2047);

// Sets the key (creating file, section and key as needed); false when the
// file cannot be written. A save replaces the whole file (keeping its mode,
// owner and group; a new file is 0600) or leaves it untouched; after a
// failure the change stays in memory and the next write or flush retries.
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

// Removes a key; true if the file no longer holds it.
bool DeleteProfileKey(const std::string& path, std::string_view section, std::string_view key);

// Empties the file (creating it if missing); false if it cannot be written.
bool TruncateProfile(const std::string& path);

// Writes made while a batch is open reach the disk when the last batch closes.
class ProfileBatch {
public:
    ProfileBatch();
    ~ProfileBatch();
    ProfileBatch(const ProfileBatch&) = delete;
    ProfileBatch& operator=(const ProfileBatch&) = delete;
    // Writes pending changes now; false if a file could not be written.
    static bool FlushAll();
};

}  // namespace quilo
