#pragma once
#include <cstdint>
#include <string>

namespace quilo {

// Entry of the Console record: listens on the loopback address, serves one
// verified console at a time, forwards queued events and executes commands.
void ConsoleThread();

// The port the console link listens on: QUILO_CONSOLE_PORT when set (tests and
// side-by-side instances), else the services database's "quilo32"/tcp, else 1994.
uint16_t ConsoleLinkPort();

// Run-time file that names the listening port when the usual one was taken
// and the system assigned another; absent otherwise.
std::string ConsolePortFilePath();

inline constexpr uint16_t kDefaultConsolePort = 1994;

}  // namespace quilo
