/*
 * Answers GET and HEAD requests for files below one root directory. ParseRequest splits the
 * request line and decodes and screens the target. It then serves a built-in resource, or finds
 * the path through LocateEither and passes a folder to AnswerFolder (redirect, default page, 403
 * or listing) and anything else to AnswerFile. Every answer's text reaches the caller's response
 * string through Request::Send. A file body is never read here: its open descriptor, size and byte
 * range are moved into the FileAnswer. Configure must run before requests arrive, because Locate
 * relies on root_ ending in '/'.
 */
#include "fileserv/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "fileserv/http_pages.h"
#include "fileserv/http_request.h"
#include "fileserv/http_resources.h"
#include "platform/confined_open.h"
#include "platform/path_resolver.h"
#include "platform/system_info.h"

namespace quilo::fileserv {
namespace {

// Function name attached to every client event that Raise reports, whichever method raises it.
constexpr const char* kParseFunction = "CHTTPServer::ParseRequest";
// Byte length of the last path component beyond which, with truncation on, a second name cut to
// this length is also tried.
constexpr size_t kTruncatedName = 64;
// A default page is sent from memory; anything larger than this is refused
// rather than read whole into a connection thread.
constexpr off_t kMaxDefaultPage = 16 * 1024 * 1024;

// Titles placed into the error pages; each ends in CRLF as handed to ErrorPage.
constexpr const char* kTitle501 = "Error 501 - Requested method not supported\r\n";
constexpr const char* kTitle404 = "Error 404 - Resource not found\r\n";
constexpr const char* kTitle403 = "Error 403 - Forbidden\r\n";
constexpr const char* kTitle416 = "Error 416 - Requested Range Not Satisfiable\r\n";

// printf-style formatting into a std::string. The first snprintf measures the text and the second
// writes it; size()+1 counts the terminating NUL that std::string keeps room for. A formatting
// error gives an empty result.
std::string Format(const char* format, auto... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

const char* ConnectionText(bool keepAlive) { return keepAlive ? "Keep-Alive" : "close"; }

// Header block of a 200 answer without Last-Modified; the caller appends any body.
std::string H200(const std::string& date, size_t length, bool keepAlive, const char* type) {
    return Format(
        "HTTP/1.0 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\nConnection: "
        "%s\r\nContent-Type: %s\r\n\r\n",
        "200 OK", date.c_str(), kHttpServerName, static_cast<int>(length), ConnectionText(keepAlive), type);
}

// Complete error answer: headers plus the HTML page, with Content-Length taken from the page. It
// has no Connection header, and every caller sets keepAlive to false before sending it.
std::string ErrorAnswer(const char* status, const char* title, const std::string& date) {
    const std::string page = ErrorPage(title, date);
    return Format("HTTP/1.0 %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\nDate: %s\r\nServer: %s\r\n\r\n%s",
                  status, static_cast<int>(page.size()), date.c_str(), kHttpServerName, page.c_str());
}

std::string RangeErrorAnswer(uint64_t size, const std::string& date) {
    const std::string page = ErrorPage(kTitle416, date);
    return Format(
        "HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: text/html\r\nContent-Range: bytes */%llu\r\nDate: "
        "%s\r\nServer: %s\r\n\r\n%s",
        "416 Requested Range Not Satisfiable", static_cast<int>(page.size()), static_cast<unsigned long long>(size),
        date.c_str(), kHttpServerName, page.c_str());
}

// Log lines and console records carry the path; control bytes from the
// request must not start new lines there.
std::string Printable(std::string_view text) {
    std::string shown(text.substr(0, 99));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

// These errors turn a failed lookup into a 404; any other error ends in AnswerFile's 403.
bool IsMissing(int error) {
    // A link that leads out of the root (ELOOP, EXDEV) is as absent as a missing name.
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV || error == ENAMETOOLONG;
}

// An absolute-form target ("http://host/path") names the path after its authority.
std::string_view OriginForm(std::string_view target) {
    if (target.size() < 7 || (target.compare(0, 7, "http://") != 0 && target.compare(0, 7, "HTTP://") != 0))
        return target;
    const size_t slash = target.find('/', 7);
    return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

}  // namespace

// What a lookup below the root found: an open descriptor and its status, or
// why there is none.
struct CHTTPServer::Found {
    // Owns the descriptor; moving it into a FileAnswer hands the open file on.
    UniqueFd fd;
    struct stat info {};
    // errno of the failed open or fstat; it stays ENOENT when nothing was tried, as for an empty
    // path.
    int error = ENOENT;
    bool exists() const { return fd.valid(); }
    // True only for absence-like errors, so a lookup that failed with, say, EACCES is neither
    // existing nor missing and ends in a 403.
    bool missing() const { return !fd.valid() && IsMissing(error); }
    bool folder() const { return fd.valid() && S_ISDIR(info.st_mode); }
};

// One request while it is being answered.
struct CHTTPServer::Request {
    // The references point into ParseRequest's arguments, so a Request must not outlive that call.
    Request(ClientContext& c, bool& k, std::string& r, FileAnswer& a) : client(c), keepAlive(k), response(r), answer(a) {}
    ClientContext& client;
    bool& keepAlive;
    std::string& response;
    FileAnswer& answer;
    std::string date;
    std::string path;
    // Second name to look up, set only when truncation cut a long last component.
    std::string alternate;
    // Value of the "sort" query parameter, used by SortListing and DirectoryPage.
    std::string sortKey;
    // Parsed from the Range header; only AnswerFile reads it.
    ByteRange range;
    bool head = false;
    // HEAD gets every header GET would get, and never a body.
    void Send(std::string text, std::string_view body = {}) {
        response = std::move(text);
        response.append(body);
        // Cuts the text just after the blank line that ends the headers.
        if (head) response.resize(response.find("\r\n\r\n") + 4);
    }
};

CHTTPServer::CHTTPServer() {
    // Extension-to-type pairs; keys are lowercase because ContentType lowercases the extension
    // before the lookup.
    const std::pair<const char*, const char*> types[] = {
        {"htm", "text/html"},
        {"html", "text/html"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"bmp", "image/bmp"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"mpeg", "video/mpeg"},
        {"mpg", "video/mpeg"},
        {"mpe", "video/mpeg"},
        {"mp3", "audio/mpeg"},
        {"avi", "video/x-msvideo"},
        {"txt", "text/plain"},
        {"c", "text/plain"},
        {"cpp", "text/plain"},
        {"h", "text/plain"},
        {"css", "text/css"},
        {"pdf", "application/pdf"},
        {"doc", "application/msword"},
        {"deb", "application/x-debian-package"},
        {"udeb", "application/x-debian-package"},
        {"rpm", "application/octet-stream"},
    };
    for (const auto& [extension, type] : types) mimeTable_.emplace(extension, type);
}

// Stops the server through the base's Shutdown before the members are destroyed.
CHTTPServer::~CHTTPServer() { Shutdown(); }

// Both hooks do nothing and return 0.
int CHTTPServer::OnNewClient(const char*, uint16_t) { return 0; }
int CHTTPServer::OnDataSent(uint64_t) { return 0; }

// Complete once the buffer ends with the blank line after the headers; any bytes after that line
// (a body or a second request) keep it incomplete.
bool CHTTPServer::IsComplete(std::string_view request) {
    return request.size() >= 4 && request.ends_with("\r\n\r\n");
}

bool CHTTPServer::Start(uint32_t bindAddress, const std::string& root, const std::string& defaultPage, uint16_t port,
                        uint32_t idleTimeoutMs) {
    // Configure reports its own failure, so no further start event follows it.
    if (!Configure(root, defaultPage)) return false;
    const bool started = Run(bindAddress, port, idleTimeoutMs);
    // Event 35 or 36 carries the root, with its trailing slash, as its text.
    ReportServer(started ? kEvStarted : kEvStartFailed, "CHTTPServer::Start", __LINE__, root_);
    return started;
}

bool CHTTPServer::Configure(const std::string& root, const std::string& defaultPage) {
    root_ = root;
    defaultPage_ = defaultPage;
    struct stat info {};
    // An empty root is refused before stat; a path that exists but is not a directory fails like a
    // missing one.
    if (root_.empty() || ::stat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        ReportServer(kEvStartFailed, "CHTTPServer::Start", __LINE__, "invalid directory");
        return false;
    }
    // Locate depends on this slash when it compares resolved paths with root_ and strips
    // root_.size() bytes from them.
    if (root_.back() != '/') root_ += '/';
    // Checks only whether favicon.ico opens as a regular file below the root; the descriptor
    // closes at once, and the result is passed to FindBuiltinResource as ownIcon_.
    UniqueFd icon = OpenRegularBeneath(root_, "favicon.ico", O_RDONLY | O_NONBLOCK);
    ownIcon_ = icon.valid();
    return true;
}

std::string CHTTPServer::ContentType(std::string_view path) const {
    // Only the text after the last dot counts: "a.tar.gz" looks up "gz", while "dir.v2/file" looks
    // up "v2/file" and gets unknown/unknown.
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    std::string extension(path.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = mimeTable_.find(extension);
    return it == mimeTable_.end() ? "unknown/unknown" : it->second;
}

void CHTTPServer::Raise(int code, const ClientContext& client, std::string_view text) const {
    // Every client event carries at most 99 printable bytes of text.
    ReportClient(code, &client, kParseFunction, __LINE__, Printable(text));
}

CHTTPServer::Found CHTTPServer::Locate(const std::string& path) const {
    Found found;
    if (path.empty()) return found;
    // The name as written is tried first: the kernel keeps the open beneath
    // the root. Only a miss (or "\" separators) asks the resolver for the
    // case-insensitive match, which is confined too.
    std::string relative = path;
    // O_NONBLOCK keeps an open of a FIFO or device from blocking; O_CLOEXEC keeps the descriptor
    // out of child processes.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (path.find('\\') == std::string::npos) found.fd = OpenBeneath(root_, relative, flags);
    // The resolver is consulted when the name holds backslashes or the direct open found no such
    // name. Any other error from the direct open, such as EACCES, is kept as it is.
    if (!found.fd && (path.find('\\') != std::string::npos || errno == ENOENT)) {
        const auto resolved = ResolveBelowRoot(root_, path, RootConfinement::Confined);
        // The resolved path must begin with the root minus its trailing slash. A failed
        // resolution, or a result outside the root, counts as missing.
        if (!resolved || resolved->compare(0, root_.size() - 1, root_, 0, root_.size() - 1) != 0) {
            found.error = ENOENT;
            return found;
        }
        // A result equal to the root without its slash becomes an empty relative name.
        relative = resolved->size() < root_.size() ? std::string() : resolved->substr(root_.size());
        found.fd = OpenBeneath(root_, relative, flags);
    }
    // errno here comes from the last OpenBeneath call.
    if (!found.fd) {
        found.error = errno;
        return found;
    }
    // A failed fstat drops the descriptor, so exists() is false and error records why.
    if (::fstat(found.fd.get(), &found.info) != 0) {
        found.error = errno;
        found.fd.reset();
    }
    return found;
}

CHTTPServer::Found CHTTPServer::LocateEither(const std::string& path, const std::string& alternate) const {
    Found found = Locate(path);
    // The alternate is tried only when the first lookup produced no descriptor.
    if (found.exists() || alternate.empty()) return found;
    Found second = Locate(alternate);
    // The alternate's result wins when it exists or failed for a reason other than absence, so a
    // non-absence error on the cut name gets reported. When both are missing, the first result and
    // its error are kept.
    return second.exists() || !second.missing() ? std::move(second) : std::move(found);
}

bool CHTTPServer::ParseRequest(std::string_view text, std::string& response, bool& keepAlive, ClientContext& client,
                               FileAnswer& answer) {
    // No space at all means there is no request line: false is returned and no response is
    // written.
    const size_t firstSpace = text.find(' ');
    if (firstSpace == std::string_view::npos) {
        Raise(kEvBadRequest, client, "");
        return false;
    }
    Request request{client, keepAlive, response, answer};
    request.date = HttpDate(::time(nullptr));
    // The Range header is parsed for every method, but only AnswerFile uses it.
    if (auto value = FindHeader(text, "Range")) request.range = ParseByteRange(*value);

    const std::string_view method = text.substr(0, firstSpace);
    request.head = method == "HEAD";
    // Any method other than GET or HEAD gets a 501 and the connection is closed; the method name
    // goes into the event.
    if (method != "GET" && !request.head) {
        keepAlive = false;
        request.Send(ErrorAnswer("501 Not Implemented", kTitle501, request.date));
        Raise(kEvNotImplemented, client, method);
        return true;
    }
    const size_t lineEnd = text.find('\n');
    const size_t secondSpace = text.find(' ', firstSpace + 1);
    // The target must end at a space on the first line, be non-empty and be shorter than
    // kMaxTarget; a 2084-byte target is refused.
    if (secondSpace == std::string_view::npos || secondSpace > lineEnd || secondSpace == firstSpace + 1 ||
        secondSpace - firstSpace - 1 >= kMaxTarget) {
        Raise(kEvBadRequest, client, "");
        return false;
    }
    std::string_view target = OriginForm(text.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    // The query is split off before decoding, so an encoded %3F stays part of the path.
    if (const size_t query = target.find('?'); query != std::string_view::npos) {
        request.sortKey = QueryParameter(target.substr(query + 1), "sort");
        target = target.substr(0, query);
    }
    // A malformed escape, or a target that decodes to nothing, is a bad request.
    auto decoded = PercentDecode(target);
    if (!decoded || decoded->empty()) {
        Raise(kEvBadRequest, client, "");
        return false;
    }
    // Whatever the encoding, nothing above the root is ever looked up: a
    // decoded ".." component or NUL byte is refused like the guard refuses.
    if (PathRefused(*decoded)) return false;
    request.path = std::move(*decoded);
    // With truncation on, a last component longer than 64 bytes yields an alternate cut to 64
    // bytes. For example, "/d/" plus a 70-byte name gives "/d/" plus its first 64 bytes, and the
    // full path is still tried first.
    if (truncate_) {
        const size_t slash = request.path.rfind('/');
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (request.path.size() - start > kTruncatedName) request.alternate = request.path.substr(0, start + kTruncatedName);
    }

    // Built-in resources are checked before the disk and are sent as image/gif from their stored
    // bytes.
    if (const BuiltinResource* resource = FindBuiltinResource(request.path, ownIcon_)) {
        request.Send(H200(request.date, resource->size, keepAlive, "image/gif"),
                     std::string_view(reinterpret_cast<const char*>(resource->bytes), resource->size));
        Raise(kEvServed, client, request.path);
        return true;
    }

    Found found = LocateEither(request.path, request.alternate);
    // Only an absence-like failure gives 404 here; every other failure falls through to
    // AnswerFile, which answers 403 with the error's text.
    if (found.missing()) {
        keepAlive = false;
        request.Send(ErrorAnswer("404 Resource not found", kTitle404, request.date));
        Raise(kEvNotFound, client, request.path);
        return true;
    }
    if (found.folder()) return AnswerFolder(request, found);
    return AnswerFile(request, found);
}

bool CHTTPServer::AnswerFolder(Request& request, Found& folder) {
    // A folder requested without a trailing slash is redirected to the same name plus '/'. The
    // name is percent-encoded for the Location header and HTML-escaped for the link text.
    if (!request.path.ends_with('/')) {
        const std::string moved = request.path + "/";
        const std::string location = PercentEncode(moved, true);
        // No length: the answer ends with the connection.
        request.keepAlive = false;
        request.Send(Format("HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html\r\nLocation: %s\r\nAccept-Ranges: "
                            "bytes\r\n\r\n",
                            location.c_str()),
                     "301 - Moved permanently to <a href=\"" + location + "\">" + HtmlEscape(moved) + "</a>");
        Raise(kEvMoved, request.client, moved);
        return true;
    }
    // A configured default page is looked up below the folder, and below the alternate folder name
    // when truncation made one. It is served only if it is a regular file of at most 16 MiB that
    // reads without error; otherwise the request falls through to the 403 or the listing.
    if (!defaultPage_.empty()) {
        const std::string alternatePage = request.alternate.empty() ? "" : request.alternate + defaultPage_;
        Found page = LocateEither(request.path + defaultPage_, alternatePage);
        std::string body;
        if (page.exists() && S_ISREG(page.info.st_mode) && page.info.st_size <= kMaxDefaultPage) {
            body.resize(static_cast<size_t>(page.info.st_size));
            // pread from offset 0 leaves the descriptor's position alone; a short read shrinks the
            // body to the bytes actually read.
            const ssize_t got = ::pread(page.fd.get(), body.data(), body.size(), 0);
            if (got >= 0) {
                body.resize(static_cast<size_t>(got));
                request.Send(H200(request.date, body.size(), request.keepAlive, "text/html"), body);
                Raise(kEvServed, request.client, request.path);
                return true;
            }
        }
    }
    // With browsing off, a folder without a usable default page is forbidden.
    if (!browsing_) {
        request.keepAlive = false;
        request.Send(ErrorAnswer("403 Forbidden", kTitle403, request.date));
        Raise(kEvForbidden, request.client, request.path);
        return true;
    }
    AnswerListing(request, folder);
    return true;
}

namespace {

// Birth time where the file system keeps one, else the modification time.
int64_t CreationTime(int directory, const char* name, int flags, const struct stat& info) {
    // directory, name and flags are passed to statx unchanged: either a folder descriptor with an
    // entry name, or a descriptor with "" and AT_EMPTY_PATH.
    struct statx extended {};
    if (::statx(directory, name, flags, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME))
        return extended.stx_btime.tv_sec;
    return info.st_mtime;
}

// Collects the folder's directories and regular files with size and time, skipping "." and ".."
// and any entry that cannot be stat'ed. The descriptor is duplicated because closedir closes the
// one fdopendir took, while the caller's Found still owns the original.
std::vector<ListingEntry> ReadFolder(int folderFd) {
    std::vector<ListingEntry> entries;
    const int copy = ::dup(folderFd);
    if (copy < 0) return entries;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        ::close(copy);
        return entries;
    }
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW stats a link itself, so links go through the confined open below.
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        int64_t created = CreationTime(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, info);
        if (S_ISLNK(info.st_mode)) {
            // A link is shown as what it leads to, and only while that stays
            // below this folder; anything else could not be fetched anyway.
            UniqueFd target = OpenBeneath(folderFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // A link that does not open beneath this folder, or cannot be stat'ed, is left out.
            if (!target || ::fstat(target.get(), &info) != 0) continue;
            created = CreationTime(target.get(), "", AT_EMPTY_PATH, info);
        }
        // Sockets, FIFOs and devices are left out.
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        ListingEntry entry;
        entry.name = name;
        entry.folder = S_ISDIR(info.st_mode);
        entry.size = entry.folder ? 0 : static_cast<uint64_t>(info.st_size);
        entry.created = created;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

// Builds the listing page in memory, sorted by the query's sort key, and sends it as 200
// text/html; keepAlive is left as the caller set it.
void CHTTPServer::AnswerListing(Request& request, Found& folder) {
    std::vector<ListingEntry> entries = ReadFolder(folder.fd.get());
    SortListing(entries, request.sortKey);
    const std::string page = DirectoryPage(request.path, entries, request.sortKey, request.date);
    request.Send(Format("HTTP/1.0 %s\r\nDate: %s\r\nServer: %s\r\nAccept-Ranges: bytes\r\nContent-Length: "
                        "%d\r\nConnection: %s\r\nContent-Type: text/html\r\n\r\n",
                        "200 OK", request.date.c_str(), kHttpServerName, static_cast<int>(page.size()),
                        ConnectionText(request.keepAlive)),
                 page);
    Raise(kEvListing, request.client, request.path);
}

bool CHTTPServer::AnswerFile(Request& request, Found& file) {
    // Also reached by lookups that failed with a non-absence error and by non-regular files. Both
    // get 403: EINVAL's text for an existing non-regular file, the lookup's errno otherwise.
    if (!file.exists() || !S_ISREG(file.info.st_mode)) {
        const int error = file.exists() ? EINVAL : file.error;
        request.keepAlive = false;
        const std::string title = "Error 403 - Forbidden -  Host returns : " + ErrorText(error) + "\r\n";
        request.Send(ErrorAnswer("403 Forbidden", title.c_str(), request.date));
        Raise(kEvForbidden, request.client, request.path);
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(file.info.st_size);
    const std::string lastModified = HttpDate(file.info.st_mtime);
    const std::string type = ContentType(request.path);
    const ByteRange& range = request.range;
    // Without a Range header only the headers go into the response, promising the whole file. For
    // GET, the descriptor and the size are moved into answer.
    if (range.kind == ByteRange::Kind::None) {
        request.Send(Format("HTTP/1.0 %s\r\nDate: %s\r\nServer: %s\r\nLast-Modified: %s\r\nAccept-Ranges: "
                            "bytes\r\nContent-Length: %llu\r\nConnection: %s\r\nContent-Type: %s\r\n\r\n",
                            "200 OK", request.date.c_str(), kHttpServerName, lastModified.c_str(),
                            static_cast<unsigned long long>(size), ConnectionText(request.keepAlive), type.c_str()));
        Raise(kEvServed, request.client, request.path);
        if (!request.head) {
            ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            request.answer.file = std::move(file.fd);
            request.answer.size = size;
        }
        return true;
    }
    uint64_t first = range.first;
    uint64_t last = range.last;
    // An empty file satisfies no range.
    bool satisfiable = size > 0;
    // A suffix range takes the last count bytes. On a 1000-byte file, 300 gives 700-999 and any
    // count of 1000 or more gives 0-999, while a count of 0 is unsatisfiable.
    if (range.kind == ByteRange::Kind::Suffix) {
        satisfiable = satisfiable && range.count > 0;
        first = range.count >= size ? 0 : size - range.count;
        last = size - 1;
    } else {
        // Other ranges need first inside the file and last not before first, and a last of
        // UINT64_MAX passes the check. Last is then clamped, e.g. 500-2000 on a 1000-byte file
        // becomes 500-999.
        satisfiable = satisfiable && first < size && (last == UINT64_MAX || last >= first);
        last = std::min(last, size - 1);
    }
    if (!satisfiable) {
        request.keepAlive = false;
        request.Send(RangeErrorAnswer(size, request.date));
        Raise(kEvBadRange, request.client, request.path);
        return true;
    }
    // Bounds are inclusive, so 500-999 is 500 bytes.
    const uint64_t length = last - first + 1;
    request.Send(Format("HTTP/1.1 %s\r\nDate: %s\r\nServer: %s\r\nLast-Modified: %s\r\nAccept-Ranges: "
                        "bytes\r\nContent-Length: %llu\r\nConnection: %s\r\nContent-Type: %s\r\nContent-Range: bytes "
                        "%llu-%llu/%llu\r\n\r\n",
                        "206 Partial Content", request.date.c_str(), kHttpServerName, lastModified.c_str(),
                        static_cast<unsigned long long>(length), ConnectionText(request.keepAlive), type.c_str(),
                        static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                        static_cast<unsigned long long>(size)));
    Raise(kEvServedRange, request.client, request.path);
    if (!request.head) {
        ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        request.answer.file = std::move(file.fd);
        // answer records the full file size along with the inclusive bounds of the slice.
        request.answer.size = size;
        request.answer.rangeStart = first;
        request.answer.rangeEnd = last;
    }
    return true;
}

}  // namespace quilo::fileserv
