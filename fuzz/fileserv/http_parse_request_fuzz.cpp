// Request heads in, answers out, on a small tree made once per run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fileserv/http_server.h"

namespace {

// Builds the test tree once per process. It holds a 1000-byte file, an empty file, a docs folder
// with an index page and a subfolder, a list folder whose names contain a space and angle
// brackets, and a link out of the tree.
struct Tree {
    std::string root;
    Tree() {
        char pattern[] = "/tmp/quilo-http-fuzz-XXXXXX";
        // mkdtemp rewrites pattern in place, so on success pattern holds the created name; on
        // failure the files are written straight into /tmp.
        root = ::mkdtemp(pattern) ? pattern : "/tmp";
        std::ofstream(root + "/k.bin") << std::string(1000, 'k');
        std::ofstream(root + "/empty.txt");
        std::filesystem::create_directories(root + "/docs/sub");
        std::ofstream(root + "/docs/index.htm") << "<p>docs</p>";
        std::filesystem::create_directories(root + "/list/a b");
        std::ofstream(root + "/list/<x>.txt") << "x";
        // The link points at /etc, outside the root, so lookups through "out" meet a path leaving
        // the served tree; a failed symlink is ignored.
        [[maybe_unused]] int link = ::symlink("/etc", (root + "/out").c_str());
    }
    ~Tree() {
        std::error_code ignored;
        // Removes nothing when the /tmp fallback was taken, so /tmp itself is never deleted.
        if (root != "/tmp") std::filesystem::remove_all(root, ignored);
    }
};

// A header line the answer carries: no CR without LF, no LF without CR.
bool HeadIsClean(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    for (size_t i = 0; i < end; ++i) {
        // Reading i + 1 stays in bounds because i < end and response[end] is the CR that opens the
        // terminator.
        if (response[i] == '\r' && response[i + 1] != '\n') return false;
        if (response[i] == '\n' && (i == 0 || response[i - 1] != '\r')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tree tree;
    static quilo::fileserv::CHTTPServer server;
    // The lambda runs once; browsing and truncation are set before Configure, and a failed
    // Configure makes every later run return at once.
    static bool configured = [] {
        server.SetBrowsing(true);
        server.SetTruncate(true);
        return server.Configure(tree.root, "index.htm");
    }();
    if (!configured) return 0;
    // The first byte picks a frame, so that most inputs reach the lookup.
    const std::string rest(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    std::string request;
    switch (size ? data[0] % 4 : 0) {
        case 0: request = rest; break;
        case 1: request = "GET /" + rest + " HTTP/1.1\r\n\r\n"; break;
        case 2: request = "HEAD /" + rest + " HTTP/1.1\r\n\r\n"; break;
        default: {
            // For example, rest "abcd" gives cut 2, target "/ab" and the header "Range: bytes=cd".
            const size_t cut = rest.size() / 2;
            request = "GET /" + rest.substr(0, cut) + " HTTP/1.1\r\nRange: bytes=" + rest.substr(cut) + "\r\n\r\n";
        }
    }
    std::string response;
    // Bit 0 also decides the frame, so raw and HEAD frames (remainders 0 and 2) always run with
    // keepAlive false, and GET and Range frames (1 and 3) always run with it true.
    bool keepAlive = size > 0 && (data[0] & 1);
    quilo::fileserv::ClientContext client;
    quilo::fileserv::FileAnswer answer;
    const bool answered = server.ParseRequest(request, response, keepAlive, client, answer);
    if (!answered && !response.empty()) __builtin_trap();
    if (answered && (response.compare(0, 7, "HTTP/1.") != 0 || !HeadIsClean(response))) __builtin_trap();
    // A rangeStart of UINT64_MAX means no range was set; any other start must fall inside the
    // file, with the end at or after it.
    if (answer.file.valid() && answer.rangeStart != UINT64_MAX &&
        (answer.rangeStart >= answer.size || answer.rangeEnd >= answer.size || answer.rangeEnd < answer.rangeStart))
        __builtin_trap();
    return 0;
}
