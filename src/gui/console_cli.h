#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace quilo::console {

// Exit codes of quilo-console.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,          // the command could not be done (unknown key, missing directory, ...)
    kExitUsage = 2,
    kExitNoConnection = 3,    // connection refused: quilo not running, or another console connected
    kExitBadKey = 4,
    kExitVersionMismatch = 5,
    kExitLinkLost = 6,
};

// Runs quilo-console with its arguments (without the program name); output for
// the user goes to out, diagnostics to err.
int RunConsoleCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quilo::console
