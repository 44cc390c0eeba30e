#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::binl {

// File operations of the BINL service below the TFTP root. Paths are relative
// to the root; "\" and "/" both separate components, as BINL's own names and
// those of clients use either. Every open goes through the confined opens, so
// no link and no ".." leads outside the root, and every file that is
// replaced is written beside its name and renamed over it, so a client
// downloading it never reads half a file.

// Relative path with "/" separators and no leading or doubled separator.
std::string NormalizeRelative(std::string_view relative);
// The path as it is shown in log lines: root, "/", relative.
std::string ShownPath(const std::string& root, std::string_view relative);

// Creates every missing directory of the path; an existing directory is no
// error. On failure *reached (when given) is the path reached so far.
bool MakeDirectories(const std::string& root, std::string_view relative, std::string* reached = nullptr);

enum class WriteMode {
    kReplace,       // write beside and rename over whatever is there
    kCreateMissing  // create only when nothing exists by that name
};
enum class WriteResult { kWritten, kKept, kFailed };

// Writes content as the file (its directory must exist). permissions of the
// new file; kKept when kCreateMissing found an existing entry that is not a
// directory.
WriteResult WriteFile(const std::string& root, std::string_view relative, std::string_view content,
                      WriteMode mode, mode_t permissions = 0644);

// The whole content of a regular file, at most maxSize bytes; none when it
// cannot be opened or read, or is larger.
std::optional<std::string> ReadFile(const std::string& root, std::string_view relative,
                                    size_t maxSize = 64u << 20);

// lstat of the entry (links are not followed); none when it does not exist.
std::optional<struct stat> StatEntry(const std::string& root, std::string_view relative);
bool Exists(const std::string& root, std::string_view relative);

// Deletes a file; true when it is gone (or was not there).
bool RemoveFile(const std::string& root, std::string_view relative);
// Sets the permission bits of a file (links are not followed).
bool SetPermissions(const std::string& root, std::string_view relative, mode_t permissions);
// "Make normal": gives the owner write permission back.
bool MakeNormal(const std::string& root, std::string_view relative);
inline bool IsReadOnly(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

}  // namespace quilo::binl
