#pragma once
#include <string>

namespace quilo {

// What the local file-sharing server says about one of its shares, asked
// over its own remote-administration interface as an anonymous client, so
// that the answer is what network clients will see rather than what some
// configuration file claims.
struct LocalShareInfo {
    enum class Status {
        Found,         // `path` holds the shared directory as a local path
        AccessDenied,  // the server refused to tell
        NotFound,      // the server has no share of that name
        Failed,        // no server, no query tool, or an answer we cannot read
    };
    Status status = Status::Failed;
    std::string path;
};

// Asks the server on 127.0.0.1 about `shareName` (letters, digits, "_", "-",
// "$" and "." only; anything else is Failed without asking). Runs the query
// tool without a shell, for at most `timeoutMs`, and reads at most 64 KiB of
// its answer.
LocalShareInfo QueryLocalShare(const std::string& shareName, int timeoutMs = 5000);

// Reads the query tool's answer (exposed for tests and fuzzing): the exit
// status of the tool and everything it printed.
LocalShareInfo ParseShareQueryOutput(int exitStatus, const std::string& output);

// The query tool's "C:\dir\sub" form of a local path turned back into "/dir/sub".
std::string SharePathToLocal(const std::string& sharePath);

}  // namespace quilo
