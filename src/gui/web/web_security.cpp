/*
 * Checks HTTP requests for the web console: DecodeRoute maps a method and target to a Route with
 * its kind and its numeric or address argument. HostAllowed and OriginAllowed compare Host and
 * Origin headers with the listen address, server name and port, and CookieValue and BearerToken
 * pull credentials from headers. Login handling rests on ConstantTimeEquals, on the LoginLimiter
 * that blocks an address after repeated failures, and on the SessionStore, whose ids expire after
 * idle time. RandomKey supplies session ids and the key that LoadAuthFile writes when the auth
 * file does not exist yet.
 */
#include "gui/web/web_security.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/net_interfaces.h"
#include "platform/unique_fd.h"

namespace quilo::web {
namespace {

// Accepts only a whole unsigned decimal; empty text, a sign, trailing characters or a value beyond
// 32 bits give nullopt.
std::optional<uint32_t> Number(std::string_view text) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits on '/' and keeps empty parts between slashes but not after a final one: "a//b" gives a,
// empty, b, and "api/state/" gives api, state.
std::vector<std::string_view> Split(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

Route DecodeRoute(std::string_view method, std::string_view target) {
    Route route;
    const size_t query = target.find_first_of("?#");
    std::string_view path = target.substr(0, query);
    // A target with "..", a percent escape or no leading slash keeps the default route, so it
    // never gets an asset name or an API kind.
    if (!path.starts_with('/') || path.find("..") != std::string_view::npos || path.find('%') != std::string_view::npos)
        return route;
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    // A recognised path with the wrong method becomes MethodNotAllowed, and changesState is set
    // for every POST.
    const auto want = [&](bool ok, RouteKind kind) {
        route.kind = ok ? kind : RouteKind::MethodNotAllowed;
        route.changesState = post;
        return route;
    };
    if (path == "/" || path == "/index.html") {
        route.asset = "index.html";
        return want(get, RouteKind::Asset);
    }
    // The query and fragment were cut off above, so "/api/state?x" routes as "/api/state".
    const auto parts = Split(path.substr(1));
    if (parts.size() == 2 && parts[0] == "assets" && !parts[1].empty()) {
        route.asset = std::string(parts[1]);
        return want(get, RouteKind::Asset);
    }
    if (path == "/favicon.ico") {
        route.asset = "favicon.svg";
        return want(get, RouteKind::Asset);
    }
    if (path == "/events") return want(get, RouteKind::Events);
    if (parts.empty() || parts[0] != "api") return route;
    if (parts.size() == 2) {
        if (parts[1] == "state") return want(get, RouteKind::State);
        if (parts[1] == "login") return want(post, RouteKind::Login);
        if (parts[1] == "ls") return want(get, RouteKind::ListDirectory);
        if (parts[1] == "command") return want(post, RouteKind::Command);
        // cwd serves both methods: GET reads the directory and POST changes it.
        if (parts[1] == "cwd") return want(get || post, post ? RouteKind::ChangeDirectory : RouteKind::WorkingDirectory);
    }
    if (parts.size() == 3 && parts[1] == "services") {
        if (parts[2] == "start") return want(post, RouteKind::Start);
        if (parts[2] == "suspend") return want(post, RouteKind::Suspend);
        if (parts[2] == "stop") return want(post, RouteKind::StopQuilo);
    }
    if (parts.size() == 4 && parts[1] == "services" && parts[3] == "stop") {
        if (parts[2] == "tftp") return want(post, RouteKind::StopTftp);
        if (parts[2] == "dhcp") return want(post, RouteKind::StopDhcp);
    }
    if (parts.size() == 4 && parts[1] == "transfers" && parts[3] == "cancel") {
        auto number = Number(parts[2]);
        if (!number) return route;
        route.number = *number;
        return want(post, RouteKind::CancelTransfer);
    }
    if (parts.size() == 4 && parts[1] == "notices" && parts[3] == "dismiss") {
        auto number = Number(parts[2]);
        if (!number) return route;
        route.number = *number;
        return want(post, RouteKind::DismissNotice);
    }
    if (parts.size() == 4 && parts[1] == "leases" && parts[3] == "delete") {
        auto address = ParseDottedAddress(std::string(parts[2]));
        if (!address) return route;
        route.address = *address;
        return want(post, RouteKind::DeleteLease);
    }
    return route;
}

bool IsLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    auto address = ParseDottedAddress(std::string(host));
    // Tests whether the first byte of the parsed address's storage is 127.
    return address && (reinterpret_cast<const uint8_t*>(&*address)[0] == 127);
}

bool HostAllowed(const HostPolicy& policy, std::string_view host) {
    const std::string port = std::to_string(policy.port);
    const std::string listen =
        policy.listenHost.find(':') != std::string::npos ? "[" + policy.listenHost + "]" : policy.listenHost;
    const std::string wanted = Lower(host);
    std::vector<std::string> allowed = {Lower(listen) + ":" + port, "localhost:" + port};
    if (!policy.serverName.empty()) {
        allowed.push_back(Lower(policy.serverName));
        allowed.push_back(Lower(policy.serverName) + ":" + port);
    }
    if (IsLoopbackHost(policy.listenHost)) allowed.push_back("127.0.0.1:" + port);
    // The default port of the scheme may be left out.
    if ((policy.tls && policy.port == 443) || (!policy.tls && policy.port == 80)) {
        allowed.push_back(Lower(listen));
        allowed.push_back("localhost");
    }
    return std::find(allowed.begin(), allowed.end(), wanted) != allowed.end();
}

bool OriginAllowed(const HostPolicy& policy, std::string_view origin) {
    const std::string scheme = policy.tls ? "https://" : "http://";
    // The origin must use the scheme that matches TLS and carry no path; its host part then goes
    // through HostAllowed.
    if (!origin.starts_with(scheme)) return false;
    origin.remove_prefix(scheme.size());
    if (origin.find('/') != std::string_view::npos) return false;
    return HostAllowed(policy, origin);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    // Different lengths already mark a difference, and the loop runs over the longer length,
    // padding with zeros, so its time depends only on the lengths.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? a[i] : 0;
        const unsigned char y = i < b.size() ? b[i] : 0;
        difference |= x ^ y;
    }
    return difference == 0;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t semicolon = header.find(';');
        // In "a=1; b=2" the name "b" finds " b=2", which is trimmed to "b=2" and returns "2"; the
        // first matching pair wins and a pair without '=' is skipped.
        std::string pair = Trim(header.substr(0, semicolon));
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
        if (semicolon == std::string_view::npos) break;
        header.remove_prefix(semicolon + 1);
    }
    return std::nullopt;
}

std::optional<std::string> BearerToken(std::string_view header) {
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme is compared case-insensitively, and a header that holds only the scheme yields
    // nullopt.
    if (header.size() <= kScheme.size() || Lower(header.substr(0, kScheme.size())) != "bearer ") return std::nullopt;
    return Trim(header.substr(kScheme.size()));
}

bool LoginLimiter::Blocked(const std::string& address, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    // An address with no entry, or whose block has run out, is not blocked.
    return it != entries_.end() && it->second.blockedUntil > nowMs;
}

void LoginLimiter::Failed(const std::string& address, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // Bounded: forget addresses whose failures are all old.
    if (entries_.size() > 4096) std::erase_if(entries_, [nowMs](const auto& e) {
        return e.second.blockedUntil <= nowMs &&
               (e.second.failures.empty() || e.second.failures.back() < nowMs - 60000);
    });
    Entry& entry = entries_[address];
    // Failures older than 60 seconds are forgotten; the fifth failure within a minute blocks the
    // address for 60 seconds and clears the count.
    std::erase_if(entry.failures, [nowMs](int64_t at) { return at <= nowMs - 60000; });
    entry.failures.push_back(nowMs);
    if (entry.failures.size() >= 5) {
        entry.blockedUntil = nowMs + 60000;
        entry.failures.clear();
    }
}

std::string RandomKey(size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string key;
    while (key.size() < length) {
        unsigned char bytes[64];
        // A failed call yields a negative count, so nothing is appended and the loop tries again.
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        for (ssize_t i = 0; i < got && key.size() < length; ++i)
            if (bytes[i] < 248) key += kAlphabet[bytes[i] % 62];  // 248 = 4 * 62: no bias
    }
    return key;
}

std::string SessionStore::Create(int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // Creating a session also purges every session idle for kIdleMs or longer.
    std::erase_if(lastUse_, [nowMs](const auto& e) { return e.second + kIdleMs <= nowMs; });
    std::string id = RandomKey(40);
    lastUse_[id] = nowMs;
    return id;
}

bool SessionStore::Valid(const std::string& id, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = lastUse_.find(id);
    if (it == lastUse_.end()) return false;
    // Expiry is sliding: each valid check moves the last use to now, and an expired id is removed.
    if (it->second + kIdleMs <= nowMs) {
        lastUse_.erase(it);
        return false;
    }
    it->second = nowMs;
    return true;
}

AuthFileResult LoadAuthFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only a missing file is created. O_EXCL fails if the file appeared in the meantime, and mode
    // 0600 keeps it to its owner; the new 32-character key is returned at once.
    if (!fd && errno == ENOENT) {
        UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!created) return {{}, "cannot create " + path + ": " + std::strerror(errno)};
        const std::string key = RandomKey(32);
        const std::string text = key + "\n";
        if (::write(created.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {{}, "cannot write " + path};
        return {key, {}};
    }
    if (!fd) return {{}, "cannot open " + path + ": " + std::strerror(errno)};
    struct stat info{};
    // Only a regular file whose mode grants nothing to group or others is read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {{}, path + " is not a regular file"};
    if (info.st_mode & 077) return {{}, path + " may be read by group or others (chmod 600 it)"};
    std::string text(4096, '\0');
    // A single read of at most 4096 bytes; the key is that text with surrounding blanks and line
    // breaks trimmed.
    const ssize_t got = ::read(fd.get(), text.data(), text.size());
    if (got < 0) return {{}, "cannot read " + path};
    text.resize(static_cast<size_t>(got));
    std::string key = Trim(text);
    if (key.empty()) return {{}, path + " holds no key"};
    return {key, {}};
}

}  // namespace quilo::web
