#pragma once

namespace quilo {

// The program's title, used as message caption and event source.
inline constexpr const char* kProgramTitle = "Quilo Zirezizov v3.0.0";

// Where users find more about the program: shown on the boot menu's help
// screen, in the FTP server's status reply and in the marks left in edited
// boot files. One place, so that they never disagree.
inline constexpr const char* kProductWebAddress = "https://quilo.example.org";

}  // namespace quilo
