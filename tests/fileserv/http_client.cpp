/*
 * Gives tests a raw HTTP/1.x client over loopback TCP, so they can check framing, persistence and
 * closes byte by byte. An HttpConnection connects in its constructor, and Send writes whole
 * strings. Every read goes through Fill, which appends to pending_ whatever one bounded poll and
 * recv bring, and latches eof_ on close or error. Read and ReadToClose consume pending_ from the
 * front, so bytes past one answer stay there for the next Read; that is what lets pipelined
 * answers be split apart. Fetch wraps one request and one answer on a fresh connection, and the
 * last two functions count entries under /proc for leak checks.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>

namespace quilo::test {

// On a failed connect the descriptor is dropped, and that is what connected() then reports.
HttpConnection::HttpConnection(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.reset();
}

bool HttpConnection::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of
        // SIGPIPE. A test that sends to a closing server therefore sees false rather than dying.
        const ssize_t sent = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Returns true only when new bytes were appended. A poll timeout returns false but leaves eof_
// unset, so a later call may still succeed. A zero or negative recv sets eof_ for good.
bool HttpConnection::Fill(int timeoutMs) {
    if (eof_) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<size_t>(got));
    return true;
}

HttpAnswer HttpConnection::Read(bool afterHead) {
    HttpAnswer answer;
    size_t end;
    // The head ends at the first CRLF blank line. An LF-only head never matches, so the loop gives
    // up after one Fill timeout and returns an answer whose complete is false.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill()) return answer;
    // head keeps the CRLF of the last header line, so the loop below treats every line alike.
    // Erasing end + 4 also drops the blank line, leaving pending_ at the first body byte.
    const std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    answer.statusLine = head.substr(0, lineEnd);
    // For the head "HTTP/1.1 200 OK\r\nA: b\r\n", lineEnd starts at 15 and next is 21, so the line
    // is "A: b". lineEnd becomes 21, and the loop stops because 23 is not below the size 23.
    while (lineEnd + 2 < head.size()) {
        const size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            // The value starts two bytes after the colon, which assumes one space; min keeps
            // substr in range when a line ends at the colon. A repeated header overwrites the
            // earlier value.
            answer.headers[name] = line.substr(std::min(line.size(), colon + 2));
        }
        lineEnd = next;
    }
    // After HEAD, Content-Length describes a body that is never sent, so waiting for it would only
    // run into the timeout.
    if (afterHead) {
        answer.complete = true;
        return answer;
    }
    const std::string length = answer.Header("content-length");
    // Without a length the body runs to the close. complete is true only if eof_ was reached, not
    // when the wait merely timed out.
    if (length.empty()) {
        while (Fill()) {
        }
        answer.body = std::move(pending_);
        pending_.clear();
        answer.complete = eof_;
        return answer;
    }
    // Bytes beyond want stay in pending_ as the start of the next pipelined answer. stoull throws
    // on a non-numeric value.
    const size_t want = std::stoull(length);
    while (pending_.size() < want)
        if (!Fill()) break;
    answer.complete = pending_.size() >= want;
    answer.body = pending_.substr(0, want);
    pending_.erase(0, std::min(want, pending_.size()));
    return answer;
}

// Returns whatever arrived before the close or a 5 s silence, and *closed tells the two apart.
std::string HttpConnection::ReadToClose(bool* closed) {
    while (Fill()) {
    }
    if (closed) *closed = eof_;
    std::string all = std::move(pending_);
    pending_.clear();
    return all;
}

// Polls in 100 ms slices so the deadline is checked often. Data that arrives meanwhile is appended
// to pending_ and kept.
bool HttpConnection::WaitClosed(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) Fill(100);
    return eof_;
}

// An empty HttpAnswer (status 0, complete false) stands for a failed send, and that includes a
// failed connect.
HttpAnswer Fetch(int port, const std::string& request, bool head) {
    HttpConnection connection(port);
    if (!connection.Send(request)) return {};
    return connection.Read(head);
}

namespace {
// Skips names beginning with a dot, which removes . and ..; a directory that cannot be opened
// counts as zero.
int CountEntries(const char* directory) {
    int count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}
}  // namespace

int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
int ThreadCount() { return CountEntries("/proc/self/task"); }

}  // namespace quilo::test
