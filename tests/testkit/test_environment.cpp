/*
 * Provides helpers shared by the tests: a self-removing temporary directory, capture objects, a
 * settings reset, free-port lookup, polling, a private network namespace and shell runners.
 * TraceCapture and MessageBoxCapture each install a lambda holding `this` into a process-wide
 * hook. Each destructor sets that hook to null. Two captures of one kind must therefore not
 * overlap, or the first one destroyed unhooks the other.
 */
#include "testkit/test_environment.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "core/settings.h"
#include "platform/event.h"
#include "platform/message_box.h"
#include "platform/trace_channel.h"
#include "platform/unique_fd.h"

namespace quilo::test {

// mkdtemp rewrites the XXXXXX in place and needs a writable, NUL-terminated buffer, hence the copy
// into a vector; on failure path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quilo-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path_ = ::mkdtemp(buffer.data()) ? buffer.data() : "";
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
    // Creating the parent directories lets names such as "Boot/Image.bin" be written directly.
    std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
    std::ofstream(File(name), std::ios::binary) << content;
}

std::string TempDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TraceCapture::TraceCapture() {
    SetTraceSink([this](std::string_view line) {
        // Lines may arrive from service threads, so every access to lines_ takes the mutex.
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

TraceCapture::~TraceCapture() { SetTraceSink(nullptr); }

// Returns a copy so the caller reads it without holding the lock.
std::vector<std::string> TraceCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool TraceCapture::Contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

MessageBoxCapture::MessageBoxCapture() {
    // The caption and flags are dropped; every box is answered with 1.
    SetMessageBoxPresenter([this](std::string_view text, std::string_view, unsigned) {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(text);
        return 1;
    });
}

MessageBoxCapture::~MessageBoxCapture() { SetMessageBoxPresenter(nullptr); }

std::vector<std::string> MessageBoxCapture::Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

void ResetProcessSettings() {
    ApplyDefaultSettings();
    IniPath.clear();
}

// Binding to port 0 lets the kernel pick an unused port, read back with getsockname. The socket
// closes on return, so another process may take the port before the test binds it. Returns 0 when
// bind fails.
static int FreePort(int type) {
    UniqueFd sock(::socket(AF_INET, type, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    socklen_t length = sizeof address;
    ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    // With timeoutMs 5000 at clock 1000 the deadline is 6000. The condition is tested before the
    // clock, so an already true condition returns true even with timeout 0.
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (!condition()) {
        if (MonotonicMs() > deadline) return false;
        SleepMs(10);
    }
    return true;
}

}  // namespace quilo::test

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstring>

namespace quilo::test {

bool EnterPrivateNetworkNamespace() {
    // A new network namespace starts with its loopback down, so the flags are read and IFF_UP
    // added to them rather than overwritten.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP;
    return ::ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0;
}

int RunCommand(const std::string& command) { return std::system(command.c_str()); }

// Reads to end of file in 4 KiB pieces; the command's exit status is discarded, and a failed popen
// gives an empty string.
std::string CommandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

}  // namespace quilo::test
