#pragma once
#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>

#include "fileserv/generic_server.h"

namespace quilo::fileserv {

// Event codes of the HTTP server (the base has 0 to 24).
enum HttpEvent : int {
    kEvBadRequest = 26,
    kEvNotFound = 27,
    kEvBadRange = 28,
    kEvServed = 29,
    kEvServedRange = 30,
    kEvForbidden = 31,
    kEvMoved = 32,
    kEvListing = 33,
    kEvNotImplemented = 34,
    kEvStarted = 35,
    kEvStartFailed = 36,
};

// Targets of this length or longer are refused.
inline constexpr size_t kMaxTarget = 2084;

// Publishes one directory tree read-only over HTTP: files (with one byte
// range), folders (default page or listing) and the built-in pictures.
class CHTTPServer : public CGenericServer {
public:
    CHTTPServer();
    ~CHTTPServer() override;

    // Root must be an existing directory; "/" is appended when missing.
    bool Start(uint32_t bindAddress, const std::string& root, const std::string& defaultPage, uint16_t port,
               uint32_t idleTimeoutMs);
    // Steps of Start before the server runs: takes the root and the default
    // page; false (and event 36) when the root is no directory.
    bool Configure(const std::string& root, const std::string& defaultPage);
    void SetBrowsing(bool on) { browsing_ = on; }
    void SetTruncate(bool on) { truncate_ = on; }
    const std::string& root() const { return root_; }

    int OnNewClient(const char* address, uint16_t port) override;
    int OnDataSent(uint64_t bytes) override;
    bool IsComplete(std::string_view request) override;
    bool ParseRequest(std::string_view request, std::string& response, bool& keepAlive, ClientContext& client,
                      FileAnswer& answer) override;

    // "text/html" for a path without ".", the table's type for its last
    // extension, "unknown/unknown" otherwise.
    std::string ContentType(std::string_view path) const;

private:
    struct Found;
    struct Request;
    Found Locate(const std::string& path) const;
    Found LocateEither(const std::string& path, const std::string& alternate) const;
    bool AnswerFolder(Request& request, Found& folder);
    bool AnswerFile(Request& request, Found& file);
    void AnswerListing(Request& request, Found& folder);
    void Raise(int code, const ClientContext& client, std::string_view text) const;

    std::string root_;
    std::string defaultPage_;
    bool browsing_ = false;
    bool truncate_ = false;
    bool ownIcon_ = false;
    std::map<std::string, std::string, std::less<>> mimeTable_;
};

}  // namespace quilo::fileserv
