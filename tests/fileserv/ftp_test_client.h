/*
 * Drives an FTP server from tests over real loopback TCP sockets: Connect dials the control
 * connection and checks the greeting, Command sends one CRLF-terminated line and collects the
 * reply, and Passive opens a data connection whose contents ReadAll drains. ReadReply builds
 * replies from lines that ReadLine cuts out of pending_, which keeps any bytes received past the
 * last complete line for the next call. Every wait is split into 100 ms polls under a fixed
 * deadline, so a silent server yields an empty string or empty descriptor rather than blocking.
 * Connect must come before any other call that uses the control connection.
 */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo::fileserv {

// A small FTP client that speaks raw command lines and reads replies, with a
// bounded wait everywhere so that a broken server fails a test, not hangs it.
class FtpTestClient {
public:
    // Succeeds only when the socket connects and the very first reply is exactly the expected
    // greeting line; `source` picks the local address the server sees.
    bool Connect(uint16_t port, const char* source = "127.0.0.1") {
        control_ = Dial(port, source, "127.0.0.1");
        return control_ && ReadReply() == "220 Browser Ftp Server.";
    }

    // Binds to `source` with port left at zero, so the kernel picks the local port, then connects
    // to `target`. A failed bind or connect gives back an empty descriptor.
    static UniqueFd Dial(uint16_t port, const char* source, const char* target) {
        UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ::inet_addr(source);
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = ::inet_addr(target);
        if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return {};
        return sock;
    }

    // MSG_NOSIGNAL turns a write to a connection the server already closed into an error return
    // instead of SIGPIPE; the result is not checked, so a lost send shows up as a missing reply.
    void SendRaw(const std::string& bytes) { ::send(control_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // One reply; a multi-line one ("NNN-" ... "NNN ") whole. "" on close or
    // after five seconds of silence.
    std::string ReadReply() {
        std::string reply;
        while (true) {
            std::string line = ReadLine();
            // ReadLine returns "" on close, on timeout and on a blank line alike, so each of these
            // ends the reply with whatever lines were gathered so far.
            if (line.empty()) return reply.empty() ? "" : reply;
            reply += reply.empty() ? line : "\r\n" + line;
            const std::string first = reply.substr(0, 3);
            // A multi-line reply keeps reading until a line starting with the same three-digit
            // code plus a space, e.g. "211-Features", " MDTM", "211 End" come back joined by CRLF.
            if (reply.size() >= 4 && reply[3] == '-') {
                if (line.size() >= 4 && line.compare(0, 3, first) == 0 && line[3] == ' ' && line != reply) return reply;
                continue;
            }
            return reply;
        }
    }

    std::string Command(const std::string& line) {
        SendRaw(line + "\r\n");
        return ReadReply();
    }

    bool Login(const std::string& user, const std::string& password) {
        std::string reply = Command("USER " + user);
        // A 230 answer to USER means no password is asked for, so PASS is only sent otherwise.
        if (reply.rfind("230", 0) == 0) return true;
        return Command("PASS " + password).rfind("230", 0) == 0;
    }

    // PASV, then a connection to the port it names (from `source`).
    UniqueFd Passive(const char* source = "127.0.0.1") {
        const std::string reply = Command("PASV");
        unsigned a, b, c, d, p1, p2;
        if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6)
            return {};
        return Dial(static_cast<uint16_t>(p1 * 256 + p2), source, "127.0.0.1");
    }

    // Everything the data connection brings until it closes (five seconds at most).
    static std::string ReadAll(int fd) {
        std::string data;
        char buffer[65536];
        // One deadline covers the whole read, so a connection that never closes returns what
        // arrived within five seconds; a zero or failed recv ends it early.
        const int64_t deadline = MonotonicMs() + 5000;
        while (MonotonicMs() < deadline) {
            pollfd watch{fd, POLLIN, 0};
            if (::poll(&watch, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

    // True when the server closed the control connection.
    bool Closed() {
        pollfd watch{control_.get(), POLLIN, 0};
        // Waits up to three seconds; readable data that is not end-of-stream, an error, or silence
        // all count as still open.
        if (::poll(&watch, 1, 3000) <= 0) return false;
        char byte;
        // MSG_PEEK leaves a waiting reply byte in the socket, so a later ReadReply still sees it;
        // only an orderly shutdown reads zero.
        return ::recv(control_.get(), &byte, 1, MSG_PEEK) == 0;
    }

    int fd() const { return control_.get(); }
    void Close() { control_.reset(); }

private:
    std::string ReadLine() {
        // The five-second deadline restarts on each call, so it bounds the wait for one line, not
        // a whole multi-line reply.
        const int64_t deadline = MonotonicMs() + 5000;
        while (true) {
            const size_t end = pending_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                // Drops the line and its CRLF while keeping anything after it buffered for the
                // next call.
                pending_.erase(0, end + 2);
                return line;
            }
            if (MonotonicMs() >= deadline) return {};
            pollfd watch{control_.get(), POLLIN, 0};
            if (::poll(&watch, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(control_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    UniqueFd control_;
    // Bytes already received from control_ but not yet returned as a complete line.
    std::string pending_;
};

}  // namespace quilo::fileserv
