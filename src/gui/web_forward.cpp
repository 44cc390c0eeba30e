#include "gui/web_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/event.h"
#include "platform/system_info.h"
#include "platform/unique_fd.h"

namespace quilo::console {
namespace {

using Json = nlohmann::json;

// A forwarded command may wait for the service as long as a direct one.
constexpr int kForwardWaitMs = 30000;
// Once the buffered reply grows past 4 MiB, ReceiveAll gives up rather than keep growing the
// buffer.
constexpr size_t kMaxReply = 4 * 1024 * 1024;

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE;
        // send may take fewer bytes than asked, so the loop resumes at the offset.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The whole answer; the server closes after it (Connection: close).
std::optional<std::string> ReceiveAll(int fd) {
    std::string reply;
    // The deadline covers the whole read, not each chunk: every poll waits only for what is left,
    // so a server that sends slowly still ends within 30 s.
    const int64_t deadline = MonotonicMs() + kForwardWaitMs;
    for (;;) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        // A recv of 0 means the peer closed, which is the only end-of-answer marker used here.
        if (n == 0) return reply;
        reply.append(buffer, static_cast<size_t>(n));
        if (reply.size() > kMaxReply) return std::nullopt;
    }
}

}  // namespace

std::string WebConsoleUrlFilePath() { return RuntimeDirectory() + "/console.url"; }

std::optional<uint16_t> WebConsolePort(const std::string& urlFilePath) {
    std::ifstream file(urlFilePath);
    std::string url;
    if (!std::getline(file, url)) return std::nullopt;
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (!url.starts_with(kPrefix)) return std::nullopt;
    uint16_t port = 0;
    const char* begin = url.data() + kPrefix.size();
    auto [end, error] = std::from_chars(begin, url.data() + url.size(), port);
    if (error != std::errc() || port == 0 || std::string_view(end, url.data() + url.size() - end) != "/")
        return std::nullopt;
    return port;
}

std::string EncodeForwardRequest(const std::string& key, const std::vector<std::string>& command) {
    // The replace handler turns invalid UTF-8 in the key or arguments into U+FFFD instead of
    // throwing; indent -1 gives compact one-line JSON.
    return Json{{"key", key}, {"args", command}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<ForwardedResult> DecodeForwardReply(const std::string& json) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // so yields none; a missing or non-string "out" or "err" just stays empty.
    Json reply = Json::parse(json, nullptr, false);
    if (!reply.is_object() || !reply.contains("code") || !reply["code"].is_number_integer()) return std::nullopt;
    ForwardedResult result;
    result.code = reply["code"].get<int>();
    if (reply.contains("out") && reply["out"].is_string()) result.out = reply["out"].get<std::string>();
    if (reply.contains("err") && reply["err"].is_string()) result.err = reply["err"].get<std::string>();
    return result;
}

std::optional<ForwardedResult> ForwardCommand(uint16_t webPort, const std::string& key,
                                              const std::vector<std::string>& command) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(webPort);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    const std::string body = EncodeForwardRequest(key, command);
    // Connection: close asks the server to close after answering, which ReceiveAll relies on to
    // know the answer is complete.
    const std::string request = "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!SendAll(fd.get(), request)) return std::nullopt;
    auto reply = ReceiveAll(fd.get());
    if (!reply) return std::nullopt;
    const size_t headerEnd = reply->find("\r\n\r\n");
    if (headerEnd == std::string::npos) return std::nullopt;
    // The body begins right after the four bytes of the empty line that ends the headers.
    return DecodeForwardReply(reply->substr(headerEnd + 4));
}

}  // namespace quilo::console
