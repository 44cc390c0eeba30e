#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binl/root_files.h"

namespace quilo::binl {

// Longest path BINL works with, terminator included: paths keep to the limit
// that clients of the share and the boot managers can use.
inline constexpr size_t kMaxPath = 260;

// The client classes of the boot-manager tree, in the order BINL serves them.
enum class BootClass { kBios, kEfi32, kEfi64 };
inline constexpr BootClass kBootClasses[] = {BootClass::kBios, BootClass::kEfi32, BootClass::kEfi64};
const char* BootClassName(BootClass bootClass);  // "BIOS", "EFI32", "EFI64"
// "BM/PXEQUILO/<class>" and its menu directory "BM/PXEQUILO/<class>/pxequilo.cfg".
std::string PxeClassDirectory(BootClass bootClass);
std::string MenuDirectory(BootClass bootClass);

inline constexpr const char* kStampFile = "astamp.dat";

// Make path with file: creates every missing directory of `directory`
// (relative to the root; one trailing separator is ignored) and then, when a
// name and a text are given, the file <directory>/<name> holding the text.
// kCreateMissing leaves an existing file untouched and counts that as
// success. Fails, logging "BINL Err: Creating %s" with the path reached so
// far, when the whole path would exceed kMaxPath or anything cannot be made.
bool MakePathWithFile(const std::string& root, std::string_view directory, const char* name = nullptr,
                      std::optional<std::string_view> text = std::nullopt,
                      WriteMode mode = WriteMode::kCreateMissing);

// The help screen the menu shows on F1: a display file of the menu program
// (0x19, clear screen 0x0C, colour changes 0x0F + two hex digits, CR LF lines).
const std::string& F1FileBytes();
inline constexpr const char* kF1WebAddress = "https://quilo-pxe.org";

// The stored asset stamp: the first 4 bytes of astamp.dat, little-endian;
// none when the file cannot be read or is shorter.
std::optional<uint32_t> ReadStoredStamp(const std::string& root);
// Stamp check: when the stored stamp differs from `stamp` (or is missing),
// writes it ("BINL Err: Writing to %s" on failure) and returns true (the
// menus are stale); false when it already held the stamp.
bool CheckStamp(const std::string& root, uint32_t stamp);

}  // namespace quilo::binl
