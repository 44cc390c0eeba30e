#pragma once
#include <string>

namespace quilo {

// The program file's directory with a trailing "/", its last component dropped
// when it is "Debug" or "Release" (any case), so that a build tree finds the
// settings file of its parent.
std::string ComputeProgramDirectory(const std::string& programPath);
const std::string& ProgramDirectory();

// Settings file: ProgramDirectory followed by QUILO_INI, or "Quilo.ini". A
// QUILO_INI that is an absolute path is taken as it is.
std::string ComputeIniPath();
extern std::string IniPath;

// Makes the path the working directory (the TFTP root the services use) if it
// names an existing directory; the stored text is its full path, at most 259
// characters. Returns false and changes nothing otherwise.
bool SetWorkingDirectory(const std::string& path);
std::string WorkingDirectory();

// The directory a root setting names: an absolute path as it is, a relative
// one taken from the settings file's folder (never from the process's current
// directory, which a service manager sets to "/"); empty for an empty text.
std::string RootFromSetting(const std::string& text);

// True if the path names an existing directory.
bool IsDirectory(const std::string& path);

}  // namespace quilo
