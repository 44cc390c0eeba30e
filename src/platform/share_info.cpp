/*
 * Asks the local SMB server for the path of a named share by running rpcclient's netsharegetinfo.
 * QueryLocalShare checks the name, and RunCaptured runs the client under a time limit with its
 * output merged. ParseShareQueryOutput then reads the "path:" line or sorts known error codes.
 * SharePathToLocal turns a drive-style path into a local one. Every failure to run or recognize
 * the output yields a default LocalShareInfo.
 */
#include "platform/share_info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/unique_fd.h"

// Passed to posix_spawnp so the child inherits the current environment.
extern char** environ;

namespace quilo {

namespace {

// Output beyond this is read but dropped, so the child never blocks on a full pipe.
constexpr size_t kMaxOutput = 64 * 1024;

bool SafeShareName(const std::string& name) {
    // Only letters, digits and "_-$." so the name stays one word of the single command passed with
    // -c.
    if (name.empty() || name.size() > 80) return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '$' && c != '.') return false;
    }
    return true;
}

// The value after "path:" on its line, without the surrounding blanks.
bool FindPathLine(const std::string& output, std::string& path) {
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        size_t first = line.find_first_not_of(" \t");
        // Leading blanks are skipped, so "\tpath:\tC:\\srv" yields the value "C:\\srv".
        if (first != std::string::npos && line.compare(first, 5, "path:") == 0) {
            std::string value = line.substr(first + 5);
            size_t b = value.find_first_not_of(" \t");
            size_t e = value.find_last_not_of(" \t\r");
            // A "path:" with nothing after it still returns true, with an empty path.
            path = b == std::string::npos ? "" : value.substr(b, e - b + 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}

struct ChildOutput {
    bool ran = false;
    int exitStatus = -1;
    std::string output;
};

// Runs argv with stdout and stderr into one pipe; kills it when it takes
// longer than the limit.
ChildOutput RunCaptured(const char* const argv[], int timeoutMs) {
    ChildOutput result;
    int fds[2];
    // Both ends are close-on-exec; the child keeps only its dup2 copies on 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so the read sees end of file once the child closes its
    // output.
    writeEnd.reset();
    if (rc != 0) return result;
    result.ran = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The killed child is still reaped by waitpid below.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll time-out loops back to the deadline check.
        if (ready <= 0) continue;
        ssize_t n = ::read(readEnd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the loop.
        if (n <= 0) break;
        size_t room = kMaxOutput - result.output.size();
        // Once room is zero nothing is appended, but the pipe keeps draining.
        result.output.append(buffer, std::min(static_cast<size_t>(n), room));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A killed or signalled child reports -1.
    if (killed || !WIFEXITED(status)) {
        result.exitStatus = -1;
    } else {
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace

std::string SharePathToLocal(const std::string& sharePath) {
    std::string path = sharePath;
    // The server shows its local paths as if they lived on drive C.
    if (path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':') path.erase(0, 2);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

LocalShareInfo ParseShareQueryOutput(int exitStatus, const std::string& output) {
    LocalShareInfo info;
    std::string path;
    // A "path:" line counts only when the client exited with status 0.
    if (exitStatus == 0 && FindPathLine(output, path)) {
        info.status = LocalShareInfo::Status::Found;
        info.path = SharePathToLocal(path);
        return info;
    }
    // The server names an unknown share "invalid name" on this interface;
    // the older "net name not found" means the same.
    if (output.find("WERR_INVALID_NAME") != std::string::npos ||
        output.find("WERR_NERR_NETNAMENOTFOUND") != std::string::npos ||
        output.find("WERR_NET_NAME_NOT_FOUND") != std::string::npos) {
        info.status = LocalShareInfo::Status::NotFound;
    } else if (output.find("WERR_ACCESS_DENIED") != std::string::npos ||
               output.find("NT_STATUS_ACCESS_DENIED") != std::string::npos) {
        info.status = LocalShareInfo::Status::AccessDenied;
    }
    // Any other output leaves the default status.
    return info;
}

LocalShareInfo QueryLocalShare(const std::string& shareName, int timeoutMs) {
    // A rejected name returns the default without starting a process.
    if (!SafeShareName(shareName)) return {};
    std::string command = "netsharegetinfo " + shareName + " 2";
    // -s /dev/null: the client's own defaults, whatever the host's
    // configuration file says; -U% -N: anonymous, never ask for a password.
    const char* const argv[] = {"rpcclient", "-s", "/dev/null", "-U%", "-N", "127.0.0.1", "-c", command.c_str(), nullptr};
    ChildOutput run = RunCaptured(argv, timeoutMs);
    // A client that could not be started gives the default result.
    if (!run.ran) return {};
    return ParseShareQueryOutput(run.exitStatus, run.output);
}

}  // namespace quilo
