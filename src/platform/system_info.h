#pragma once
#include <string>

namespace quilo {

// Full path of the running program file.
std::string ProgramFilePath();

// The host's name, the stand-in for the computer name.
std::string ComputerName();

// The computer's short network name, as file-sharing clients address it: the
// host name up to its first dot, upper-cased, cut to 15 characters (what a
// Linux file server announces by default). Empty when it cannot be read.
std::string NetBiosComputerName();
// Same, from a given host name (tests).
std::string NetBiosNameOf(std::string hostName);

// The directory for scratch files named by the environment: TEMP, then TMP,
// then TMPDIR, the first that is set and not empty, always ending in "/".
// Empty when none is set or the value is longer than 299 characters.
std::string TemporaryDirectoryFromEnvironment();

// Text of an errno value, cut at the first carriage return or line feed.
std::string ErrorText(int errnoValue);

// Directory for run-time files (instance lock, console port): QUILO_RUNTIME_DIR
// when set, else /run/quilo when it can be created, else /tmp/quilo-<uid>.
std::string RuntimeDirectory();

}  // namespace quilo
