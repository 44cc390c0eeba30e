#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace quilo {

// Options of the command line turned into environment variables: "-i" sets
// QUILO_INI, "-l" QUILO_LOG and "-s" QUILO_DIR. Only the option's second
// character counts; the following token is its value. Token 0 is the title;
// at most 30 tokens follow it.
struct CommandLineOptions {
    std::vector<std::pair<std::string, std::string>> environment;  // variable, value
    bool kill = false;
    bool uninstall = false;
};
CommandLineOptions ParseCommandLine(const std::vector<std::string>& tokens);

// Binds the entries of the three core records (Console excepted, which the
// console link brings).
void InstallCoreEntries();

// The start-up thread's work: wait, log level, settings, first start.
void RunStartup(int initialWaitMs);

// Serialises StartServices and StopServices between the start-up thread, the
// console link and the shutdown.
std::mutex& LifecycleMutex();

// Asks the process to stop as closing the console's window would.
void RequestProcessExit();

// The program's main routine: options, single instance, start-up, run until
// asked to stop, then the orderly shutdown. Returns the exit code.
int QuiloMain(int argc, char** argv);

}  // namespace quilo
