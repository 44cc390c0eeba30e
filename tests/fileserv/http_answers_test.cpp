// What the server answers to one request head, on a small tree, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fileserv/http_server.h"
#include "http_fixture.h"

namespace quilo::test {
namespace {

using fileserv::CHTTPServer;
using fileserv::FileAnswer;

// Everything one request produced: ParseRequest's return value, the text it wrote, the keep-alive
// flag after the server had its say, the file it handed over, and the events it raised.
struct Outcome {
    bool answered = false;
    std::string response;
    bool keepAlive = false;
    FileAnswer file;
    std::vector<std::pair<int, std::string>> events;
    // The head includes the blank line; without one, npos + 4 wraps to 3, so only the first three
    // characters come back, or nothing for an empty response.
    std::string Head() const { return response.substr(0, response.find("\r\n\r\n") + 4); }
    std::string Body() const {
        const size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : response.substr(end + 4);
    }
};

class HttpAnswers : public ::testing::Test {
protected:
    // Handlers are installed before Configure so events raised by later requests land in the
    // shared EventLog.
    void SetUp() override {
        server_.SetClientEventHandler(EventLog::OnClient);
        server_.SetServerEventHandler(EventLog::OnServer);
        // Truncation is on for every test here; TruncationOnlyWhenAsked switches it off to show
        // the long name then fails.
        server_.SetTruncate(true);
        ASSERT_TRUE(server_.Configure(root_.path(), "index.htm"));
    }
    Outcome Ask(const std::string& request, bool keepAlive = true) {
        // Clearing first means outcome.events holds only what this one request raised.
        EventLog::Instance().Clear();
        Outcome outcome;
        // keepAlive goes in as the client's wish and comes back as the server's decision.
        outcome.keepAlive = keepAlive;
        fileserv::ClientContext client;
        // Nine bytes copy the eight address characters plus the terminating NUL.
        std::memcpy(client.address, "10.0.0.9", 9);
        outcome.answered = server_.ParseRequest(request, outcome.response, outcome.keepAlive, client, outcome.file);
        outcome.events = EventLog::Instance().Events();
        return outcome;
    }
    static std::string Get(const std::string& target, const std::string& headers = "") {
        // Each extra header must end in its own CRLF; the final CRLF closes the head.
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
    }
    HttpRoot root_;
    CHTTPServer server_;
};

struct Case {
    const char* name;
    std::string request;
    const char* status;                  // first line of the answer, "" for no answer
    std::vector<std::string> headers;    // lines the head must hold
    int event;                           // the one event raised, -1 for none
    bool keepsConnection;
    // UINT64_MAX in both range fields means the answer carries no byte range, as for a full file
    // or any 416.
    uint64_t rangeStart = UINT64_MAX;
    uint64_t rangeEnd = UINT64_MAX;
};

// The result is exactly `length` characters long, e.g. Target(3) is "/qq"; `length` must be at
// least one.
std::string Target(size_t length) { return "/" + std::string(length - 1, 'q'); }

TEST_F(HttpAnswers, EveryKindOfAnswer) {
    const std::string ok = "HTTP/1.0 200 OK";
    const std::string partial = "HTTP/1.1 206 Partial Content";
    const std::string unsatisfiable = "HTTP/1.1 416 Requested Range Not Satisfiable";
    const std::vector<Case> cases = {
        {"file", Get("/k.bin"), ok.c_str(), {"Content-Length: 1000", "Connection: Keep-Alive", "Content-Type: unknown/unknown", "Last-Modified: "}, 29, true},
        {"open range", Get("/k.bin", "Range: bytes=100-\r\n"), partial.c_str(), {"Content-Range: bytes 100-999/1000", "Content-Length: 900"}, 30, true, 100, 999},
        {"range clamped", Get("/k.bin", "Range: bytes=100-5000\r\n"), partial.c_str(), {"Content-Range: bytes 100-999/1000", "Content-Length: 900"}, 30, true, 100, 999},
        {"closed range", Get("/k.bin", "range: BYTES=0-499\r\n"), partial.c_str(), {"Content-Range: bytes 0-499/1000", "Content-Length: 500"}, 30, true, 0, 499},
        {"suffix", Get("/k.bin", "Range: bytes=-10\r\n"), partial.c_str(), {"Content-Range: bytes 990-999/1000", "Content-Length: 10"}, 30, true, 990, 999},
        {"suffix beyond size", Get("/k.bin", "Range: bytes=-5000\r\n"), partial.c_str(), {"Content-Range: bytes 0-999/1000"}, 30, true, 0, 999},
        {"start at size", Get("/k.bin", "Range: bytes=1000-\r\n"), unsatisfiable.c_str(), {"Content-Range: bytes */1000"}, 28, false},
        {"end before start", Get("/k.bin", "Range: bytes=500-100\r\n"), unsatisfiable.c_str(), {"Content-Range: bytes */1000"}, 28, false},
        {"empty suffix", Get("/k.bin", "Range: bytes=-0\r\n"), unsatisfiable.c_str(), {}, 28, false},
        {"range of empty file", Get("/empty.txt", "Range: bytes=0-\r\n"), unsatisfiable.c_str(), {"Content-Range: bytes */0"}, 28, false},
        {"range not understood", Get("/k.bin", "Range: bytes=x-5\r\n"), ok.c_str(), {"Content-Length: 1000"}, 29, true},
        {"other unit", Get("/k.bin", "Range: items=1-5\r\n"), ok.c_str(), {"Content-Length: 1000"}, 29, true},
        {"range in another header", Get("/k.bin", "X-Note: Range: bytes=1-2\r\n"), ok.c_str(), {}, 29, true},
        {"empty file", Get("/empty.txt"), ok.c_str(), {"Content-Length: 0", "Content-Type: text/plain"}, 29, true},
        {"escaped blank", Get("/a%20b.txt"), ok.c_str(), {"Content-Length: 6"}, 29, true},
        {"any case", Get("/case/file.txt"), ok.c_str(), {"Content-Length: 4"}, 29, true},
        {"backslashes", Get("/Case\\File.TXT"), ok.c_str(), {"Content-Length: 4"}, 29, true},
        {"link inside", Get("/inside.bin"), ok.c_str(), {"Content-Length: 1000"}, 29, true},
        {"absolute form", "GET http://host/k.bin HTTP/1.1\r\n\r\n", ok.c_str(), {"Content-Length: 1000"}, 29, true},
        {"query cut", Get("/k.bin?x=1"), ok.c_str(), {"Content-Length: 1000"}, 29, true},
        {"truncated name", Get("/long/" + HttpRoot::LongName(70)), ok.c_str(), {"Content-Length: 9"}, 29, true},
        {"folder moves", Get("/docs"), "HTTP/1.1 301 Moved Permanently", {"Location: /docs/"}, 32, false},
        {"moved name encoded", Get("/Case%20"), "HTTP/1.0 404 Resource not found", {}, 27, false},
        {"default page", Get("/docs/"), ok.c_str(), {"Content-Type: text/html", "Content-Length: 11"}, 29, true},
        {"no default page", Get("/plain/"), "HTTP/1.0 403 Forbidden", {"Content-Type: text/html"}, 31, false},
        {"missing", Get("/nothing.here"), "HTTP/1.0 404 Resource not found", {"Content-Type: text/html"}, 27, false},
        {"link out", Get("/outside/passwd"), "HTTP/1.0 404 Resource not found", {}, 27, false},
        {"fifo", Get("/pipe"), "HTTP/1.0 403 Forbidden", {}, 31, false},
        {"post", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 501 Not Implemented", {}, 34, false},
        {"put", "PUT /k.bin HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", {}, 34, false},
        {"lower-case get", "get /k.bin HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented", {}, 34, false},
        {"icon", Get("/favicon.ico"), ok.c_str(), {"Content-Type: image/gif", "Content-Length: 1150"}, 29, true},
        {"up picture", Get("/~imgUpFolder"), ok.c_str(), {"Content-Length: 578"}, 29, true},
        {"folder picture", Get("/~imgFolder"), ok.c_str(), {"Content-Length: 562"}, 29, true},
        {"file picture", Get("/~imgFile"), ok.c_str(), {"Content-Length: 97"}, 29, true},
        {"longest target", Get(Target(2083)), "HTTP/1.0 404 Resource not found", {}, 27, false},
        {"target too long", Get(Target(2084)), "", {}, 26, false},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", "", {}, 26, false},
        {"no space", "GARBAGE\r\n\r\n", "", {}, 26, false},
        {"bad escape", Get("/k%zz.bin"), "", {}, 26, false},
        {"escape at the end", Get("/k.bin%"), "", {}, 26, false},
        {"escape cut short", Get("/k.bin%4"), "", {}, 26, false},
        {"encoded dots", Get("/%2E%2E/etc/passwd"), "", {}, -1, false},
        {"encoded dots in folder", Get("/docs/%2e%2e%2f%2e%2e/etc/passwd"), "", {}, -1, false},
        {"encoded backslash dots", Get("/docs%5c..%5c..%5cetc"), "", {}, -1, false},
        {"encoded NUL", Get("/k.bin%00.txt"), "", {}, -1, false},
    };
    // Each case runs against a fresh event log; SCOPED_TRACE tags any failure with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Ask(c.request);
        // An empty status means no answer at all: ParseRequest returns false and writes nothing.
        if (c.status[0] == '\0') {
            EXPECT_FALSE(outcome.answered);
            EXPECT_TRUE(outcome.response.empty());
        } else {
            ASSERT_TRUE(outcome.answered);
            EXPECT_EQ(outcome.response.substr(0, outcome.response.find("\r\n")), c.status);
        }
        // Searching for CRLF plus the header anchors it to the start of a line after the status
        // line, so a match inside another header does not count.
        for (const std::string& header : c.headers)
            EXPECT_NE(outcome.Head().find("\r\n" + header), std::string::npos) << header << "\n" << outcome.Head();
        if (c.event < 0) {
            EXPECT_TRUE(outcome.events.empty());
        } else {
            // Exactly one event must be raised, and its code must match; "encoded dots" style
            // cases expect none.
            ASSERT_EQ(outcome.events.size(), 1u);
            EXPECT_EQ(outcome.events[0].first, c.event);
        }
        // keepAlive is only meaningful when an answer was produced.
        if (outcome.answered) {
            EXPECT_EQ(outcome.keepAlive, c.keepsConnection);
        }
        EXPECT_EQ(outcome.file.rangeStart, c.rangeStart);
        EXPECT_EQ(outcome.file.rangeEnd, c.rangeEnd);
        // Ask defaults to keep-alive, so no answer in the table should ask to close; the opposite
        // case is checked in the next test.
        EXPECT_EQ(outcome.Head().find("Connection: close"), std::string::npos);
    }
}

TEST_F(HttpAnswers, FilesGoToTheSenderAndBuiltInsInTheText) {
    const Outcome file = Ask(Get("/k.bin"));
    // Real files come back as an open descriptor in FileAnswer with an empty body, leaving the
    // bytes to the sender.
    ASSERT_TRUE(file.file.file.valid());
    EXPECT_EQ(file.file.size, 1000u);
    EXPECT_TRUE(file.Body().empty());
    const Outcome picture = Ask(Get("/~imgFile"));
    EXPECT_FALSE(picture.file.file.valid());
    // Built-in pictures travel inside the response text itself, starting with the GIF signature.
    EXPECT_EQ(picture.Body().substr(0, 6), "GIF89a");
    EXPECT_EQ(picture.Body().size(), 97u);
    EXPECT_EQ(Ask(Get("/docs/")).Body(), "<p>docs</p>");
    // With keep-alive refused by the caller, the head must say Connection: close.
    EXPECT_EQ(Ask(Get("/k.bin"), false).Head().find("Connection: close") != std::string::npos, true);
}

// Every target is asked twice, once by GET and once by HEAD, and the HEAD answer must have the
// same status, no body, no open file, and the same Content-Length line as GET.
TEST_F(HttpAnswers, HeadNeverCarriesABody) {
    for (const std::string target : {"/k.bin", "/docs/", "/plain/", "/~imgFolder", "/favicon.ico", "/nothing", "/docs",
                                     "/vacant/"}) {
        SCOPED_TRACE(target);
        // Browsing is enabled only for /vacant/, so that one target yields a listing while /plain/
        // stays forbidden.
        server_.SetBrowsing(target == "/vacant/");
        const Outcome get = Ask("GET " + target + " HTTP/1.1\r\n\r\n");
        const Outcome head = Ask("HEAD " + target + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(head.answered);
        EXPECT_TRUE(head.Body().empty());
        EXPECT_FALSE(head.file.file.valid());
        // Fifteen characters cover the protocol version, code and start of the reason, e.g. all of
        // "HTTP/1.0 200 OK".
        EXPECT_EQ(head.response.substr(0, 15), get.response.substr(0, 15));
        const size_t length = get.Head().find("Content-Length:");
        if (length != std::string::npos) {
            const std::string line = get.Head().substr(length, get.Head().find("\r\n", length) - length);
            EXPECT_NE(head.Head().find(line), std::string::npos) << line;
        }
    }
    // A HEAD with a range still reports Content-Range, but records no range and opens no file.
    const Outcome range = Ask("HEAD /k.bin HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n");
    EXPECT_NE(range.Head().find("Content-Range: bytes 10-19/1000"), std::string::npos);
    EXPECT_FALSE(range.file.file.valid());
    EXPECT_EQ(range.file.rangeStart, UINT64_MAX);
}

TEST_F(HttpAnswers, IconOfTheRootWinsOverTheBuiltIn) {
    root_.Write("favicon.ico", "own icon");
    // Configure runs again after the write; the answer is then the 8-byte file from the tree,
    // typed image/x-icon and sent by descriptor, instead of the built-in gif.
    ASSERT_TRUE(server_.Configure(root_.path(), "index.htm"));
    const Outcome icon = Ask(Get("/favicon.ico"));
    EXPECT_NE(icon.Head().find("Content-Type: image/x-icon"), std::string::npos);
    EXPECT_NE(icon.Head().find("Content-Length: 8"), std::string::npos);
    EXPECT_TRUE(icon.file.file.valid());
}

TEST_F(HttpAnswers, TruncationOnlyWhenAsked) {
    server_.SetTruncate(false);
    EXPECT_NE(Ask(Get("/long/" + HttpRoot::LongName(70))).response.find("404"), std::string::npos);
}

TEST_F(HttpAnswers, ListingsOrderEscapeAndCount) {
    server_.SetBrowsing(true);
    // A file name mixing HTML markup with characters special in URLs, to check both kinds of
    // escaping in the listing.
    const std::string odd = "<img src=x onerror=alert(1)>#?%.txt";
    root_.Write("plain/" + odd, "z");
    const Outcome page = Ask(Get("/plain/?sort=dsn"));
    ASSERT_NE(page.Head().find("HTTP/1.0 200 OK"), std::string::npos);
    // The listing raises event code 33 as its first event.
    EXPECT_EQ(page.events[0].first, 33);
    const std::string body = page.Body();
    EXPECT_EQ(body.find("<img src=x"), std::string::npos);
    // In the visible name only < and > become entities; #, ? and % are left as they are.
    EXPECT_NE(body.find("&lt;img src=x onerror=alert(1)&gt;#?%.txt"), std::string::npos);
    // In the link every special character is percent-encoded, e.g. < as %3C, space as %20, # as
    // %23, ? as %3F and % itself as %25.
    EXPECT_NE(body.find("href=\"./%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%23%3F%25.txt\""), std::string::npos);
    // Files first, largest first; the folder last.
    const size_t one = body.find("<b>one.txt</b>");
    const size_t two = body.find("<b>two.txt</b>");
    const size_t sub = body.find("<b>sub</b>");
    ASSERT_NE(sub, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, sub);
    EXPECT_NE(body.find("1.50 KB"), std::string::npos);
    EXPECT_NE(body.find("1023  B"), std::string::npos);
    // The total is 1536 + 1023 + 1 bytes for the three files, 2560 bytes, shown as 2.50 KB.
    EXPECT_NE(body.find("Found: 1 folders and 3 files (2.50 KB)"), std::string::npos);
    EXPECT_NE(body.find("<a href=\"?sort=an\">Filename</a>"), std::string::npos);
    EXPECT_NE(body.find("<img src=\"/~imgUpFolder\" /> UP"), std::string::npos);
    // Content-Length must match the generated page exactly.
    const size_t length = std::stoul(page.Head().substr(page.Head().find("Content-Length: ") + 16));
    EXPECT_EQ(length, body.size());

    const std::string vacant = Ask(Get("/vacant/")).Body();
    // Zero counts use the singular words, and an empty folder gets no table.
    EXPECT_NE(vacant.find("Found: 0 folder and 0 file (0 Bytes)"), std::string::npos);
    EXPECT_EQ(vacant.find("<table"), std::string::npos);
    // The root listing has no UP link.
    EXPECT_EQ(Ask(Get("/")).Body().find("UP</a>"), std::string::npos);
}

}  // namespace
}  // namespace quilo::test
