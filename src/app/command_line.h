#pragma once
#include <string>
#include <vector>

namespace quilo::app {

// What the program does with its command line before the services' own
// start: the usage and version texts, the configuration check, and the
// refusal of options it does not know. Returns the exit code when the
// program is done, or -1 when it is to run.
int HandleCommandLine(const std::vector<std::string>& tokens);

// The usage summary of --help (and of an unknown option, on standard error).
std::string UsageText();
std::string VersionText();

}  // namespace quilo::app
