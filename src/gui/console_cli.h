#pragma once
#include <cstdint>
#include <functional>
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
// A command served by another library (the web console): it gets the --port
// given (0 when none), the --key and its own arguments, and runs without the
// link being opened for it.
using ExternalCommand = std::function<int(uint16_t port, const std::string& key,
                                          const std::vector<std::string>& args, std::ostream& out, std::ostream& err)>;
void RegisterExternalCommand(const std::string& name, ExternalCommand command);

class ConsoleClient;
// Runs one command (name first, then its arguments) on a link already
// verified, as the web console does for command lines it is handed.
int RunLinkedCommand(ConsoleClient& client, const std::string& key, const std::vector<std::string>& command,
                     std::ostream& out, std::ostream& err);

int RunConsoleCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quilo::console
