#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::web {

// What a request asks for, decoded from its method and target alone.
enum class RouteKind {
    NotFound, MethodNotAllowed, Asset, State, Events, Login, Start, Suspend, StopQuilo, StopTftp, StopDhcp,
    CancelTransfer, DeleteLease, DismissNotice, WorkingDirectory, ListDirectory, ChangeDirectory, Command,
};
struct Route {
    RouteKind kind = RouteKind::NotFound;
    std::string asset;    // Asset: the file name
    uint32_t number = 0;  // CancelTransfer, DismissNotice
    uint32_t address = 0; // DeleteLease, network order
    bool changesState = false;
};
Route DecodeRoute(std::string_view method, std::string_view target);

// The allowed names in Host: the listen address and port, "localhost" on that
// port, and --server-name (with or without the port). Anything else is DNS
// rebinding or a misdirected request.
struct HostPolicy {
    std::string listenHost;  // as given to --listen, IPv6 without brackets
    uint16_t port = 0;
    std::string serverName;
    bool tls = false;
};
bool HostAllowed(const HostPolicy& policy, std::string_view host);
// An Origin, when present, must be the console's own (scheme, allowed host).
bool OriginAllowed(const HostPolicy& policy, std::string_view origin);

// True when the bytes are equal, in a time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// The value of the named cookie in a Cookie header.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);
// The key of "Authorization: Bearer KEY".
std::optional<std::string> BearerToken(std::string_view header);

// Too many failed logins from one address: 5 within a minute shut it out for
// a minute. Times are monotonic milliseconds, passed in for testing.
class LoginLimiter {
public:
    bool Blocked(const std::string& address, int64_t nowMs);
    void Failed(const std::string& address, int64_t nowMs);
private:
    struct Entry { std::vector<int64_t> failures; int64_t blockedUntil = 0; };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Sessions of the login page: random ids, idle for at most 12 h.
class SessionStore {
public:
    static constexpr int64_t kIdleMs = 12LL * 3600 * 1000;
    std::string Create(int64_t nowMs);
    bool Valid(const std::string& id, int64_t nowMs);
private:
    std::mutex mutex_;
    std::map<std::string, int64_t> lastUse_;
};

// Random printable key of the given length from the system's generator.
std::string RandomKey(size_t length);

// Reads the key from the auth file, creating it (32 random characters, mode
// 0600) when missing. Refused (error text) when group or others may read it
// or when it holds no key.
struct AuthFileResult { std::string key; std::string error; };
AuthFileResult LoadAuthFile(const std::string& path);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace quilo::web
