#pragma once
#include <string>

namespace quilo {

// Full path of the running program file.
std::string ProgramFilePath();

// The host's name, the stand-in for the computer name.
std::string ComputerName();

// Text of an errno value, cut at the first carriage return or line feed.
std::string ErrorText(int errnoValue);

// Directory for run-time files (instance lock, console port): QUILO_RUNTIME_DIR
// when set, else /run/quilo when it can be created, else /tmp/quilo-<uid>.
std::string RuntimeDirectory();

}  // namespace quilo
