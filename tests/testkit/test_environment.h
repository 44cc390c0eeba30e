#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quilo::test {

// A fresh directory under the system's temporary directory, removed with its
// content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& content) const;
    std::string Read(const std::string& name) const;

private:
    std::string path_;
};

// Collects trace lines while alive (and stops the default trace output).
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Collects message boxes (text, caption) while alive.
class MessageBoxCapture {
public:
    MessageBoxCapture();
    ~MessageBoxCapture();
    std::vector<std::string> Texts() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Restores every setting to its default and clears the ini path.
void ResetProcessSettings();

// A UDP port that was free a moment ago on 127.0.0.1.
int FreeUdpPort();
int FreeTcpPort();

// Polls a condition every 10 ms for at most the given time.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

}  // namespace quilo::test

namespace quilo::test {

// Moves the calling thread (and the threads it starts afterwards) into a new
// network namespace with only its loopback up, so that services may bind their
// fixed ports and broadcast without touching the host's interfaces. Needs
// root; returns false (and the test should skip) otherwise. Call it before the
// test starts any thread.
bool EnterPrivateNetworkNamespace();

// Runs a shell command inside the calling thread's network namespace; returns
// its exit status.
int RunCommand(const std::string& command);

// Runs a shell command and returns what it wrote to standard output.
std::string CommandOutput(const std::string& command);

}  // namespace quilo::test
