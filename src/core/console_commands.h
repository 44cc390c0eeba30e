#pragma once
#include <string>
#include <vector>

#include "core/console_frame.h"

namespace quilo {

// Error events (kind 3) a console command sends when it matched nothing.
inline constexpr const char* kNoSuchTransfer = "no such transfer";
inline constexpr const char* kNoSuchLease = "no such lease";

// Executes one command received from the console; replies go straight to the
// socket. Returns false when a reply could not be written (the link is gone).
bool ExecuteConsoleCommand(int fd, const ConsoleFrame& frame);

// What a full stop asked by the console (command 203) does once the services
// have stopped: the daemon ends its process. Tests replace it.
void SetConsoleStopHandler(void (*handler)());

// Names of the entries of a directory as command 217 sends them: sorted, "."
// and ".." left out, at most 200, each cut to 63 characters.
std::vector<std::string> ListDirectoryForConsole(const std::string& directory);

// Maximum entries and name length of reply 111.
inline constexpr size_t kMaxDirectoryEntries = 200;
inline constexpr size_t kDirectoryNameField = 64;

}  // namespace quilo
