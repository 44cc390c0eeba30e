// The parts of a request and of a page, one table each.
#include <gtest/gtest.h>

#include <cstring>

#include "fileserv/generic_server.h"
#include "fileserv/http_pages.h"
#include "fileserv/http_request.h"
#include "fileserv/http_resources.h"

namespace quilo::fileserv {
namespace {

// Each row gives a Range value and the expected kind; first and last are compared only for FromTo
// and count only for Suffix, so the zeros in the other columns are never checked. An open end such
// as "bytes=100-" yields last = UINT64_MAX, a unit in any case with outer spaces is accepted, a
// list keeps only its first range, and 18446744073709551616, one past UINT64_MAX, is refused
// rather than wrapped.
TEST(HttpPieces, ByteRanges) {
    using K = ByteRange::Kind;
    struct Case {
        const char* value;
        K kind;
        uint64_t first, last, count;
    };
    const Case cases[] = {
        {"bytes=100-", K::FromTo, 100, UINT64_MAX, 0},
        {"bytes=0-499", K::FromTo, 0, 499, 0},
        {" BYTES=5-9 ", K::FromTo, 5, 9, 0},
        {"bytes=5-9,20-30", K::FromTo, 5, 9, 0},
        {"bytes=-500", K::Suffix, 0, 0, 500},
        {"bytes=-0", K::Suffix, 0, 0, 0},
        {"bytes=18446744073709551615-", K::FromTo, UINT64_MAX, UINT64_MAX, 0},
        {"bytes=18446744073709551616-", K::None, 0, 0, 0},
        {"bytes=-", K::None, 0, 0, 0},
        {"bytes=", K::None, 0, 0, 0},
        {"bytes=x-5", K::None, 0, 0, 0},
        {"bytes=5", K::None, 0, 0, 0},
        {"bytes=5-x", K::None, 0, 0, 0},
        {"bytes=+5-9", K::None, 0, 0, 0},
        {"bytes=5--9", K::None, 0, 0, 0},
        {"items=1-2", K::None, 0, 0, 0},
        {"", K::None, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ByteRange range = ParseByteRange(c.value);
        EXPECT_EQ(range.kind, c.kind);
        if (c.kind == K::FromTo) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
        if (c.kind == K::Suffix) {
            EXPECT_EQ(range.count, c.count);
        }
    }
}

// Hex digits of either case decode, "+" stays a plus, "%00" yields a real NUL byte, and an escape
// cut short or holding a non-hex character, a space included, makes the whole decode fail rather
// than pass the text through.
TEST(HttpPieces, PercentDecoding) {
    EXPECT_EQ(PercentDecode("/a%20b"), "/a b");
    EXPECT_EQ(PercentDecode("/%2E%2e"), "/..");
    EXPECT_EQ(PercentDecode("/caf%C3%A9+x"), "/caf\xc3\xa9+x");
    EXPECT_EQ(PercentDecode("/%00"), std::string("/\0", 2));
    for (const char* bad : {"%", "/x%", "/x%4", "/%zz", "/%g0", "/%0g", "/% 1"}) EXPECT_FALSE(PercentDecode(bad)) << bad;
}

// ".." is refused only as a whole segment, with "/" or "\\" as separator or as the entire path;
// names that merely contain dots, such as "/a..b" or "/...", pass, and an embedded NUL byte is
// refused on its own.
TEST(HttpPieces, RefusedPaths) {
    for (const char* path : {"/..", "/../x", "/a/../b", "\\..\\x", "/a\\..", ".."}) EXPECT_TRUE(PathRefused(path)) << path;
    for (const char* path : {"/", "/a..b", "/...", "/..a/", "/a/b..", "/.x"}) EXPECT_FALSE(PathRefused(path)) << path;
    EXPECT_TRUE(PathRefused(std::string("/a\0b", 4)));
}

// Header names match without regard to case and only as a whole name at a line start, so "X-Range"
// never answers for "Range" and "Range:" inside the request line is not found; values come back
// with outer spaces trimmed. In a query the first of repeated keys wins and a key without "="
// gives an empty value.
TEST(HttpPieces, HeadersOfTheOneHead) {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nrAnGe:  bytes=1-2 \r\nX-Range: no\r\n\r\n";
    EXPECT_EQ(FindHeader(head, "Range"), "bytes=1-2");
    EXPECT_EQ(FindHeader(head, "host"), "x");
    EXPECT_FALSE(FindHeader(head, "Connection"));
    EXPECT_FALSE(FindHeader("GET /Range: bytes=1-2 HTTP/1.1\r\n\r\n", "Range"));
    EXPECT_EQ(QueryParameter("a=1&sort=dn&sort=an", "sort"), "dn");
    EXPECT_EQ(QueryParameter("resort=x&sort", "sort"), "");
}

// The guard gets whole raw heads with escapes still encoded; these answers pin which targets and
// header lines it lets through.
TEST(HttpPieces, TraversalGuardAndRequestCheck) {
    EXPECT_TRUE(TraversalGuard("GET /a.. HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(TraversalGuard("GET /../x HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(TraversalGuard("GET /x HTTP/1.1\r\nReferer: a..b\r\n\r\n"));
    EXPECT_FALSE(TraversalGuard("GET /%2e%2e/x HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(TraversalGuard("GET /%2e%2e HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(TraversalGuard("GET /%2e%2e%20 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(TraversalGuard(std::string("GET /x\0/../ HTTP/1.1\r\n\r\n", 25)));

    // keepAlive is rewritten by each call: HTTP/1.1 keeps the connection by default, HTTP/1.0 only
    // with a Connection value of keep-alive in any case. Heads announcing a body (non-zero
    // Content-Length or chunked), a second head in the same text, or a header line without a colon
    // are refused.
    bool keepAlive = false;
    EXPECT_TRUE(CheckRequestHead("GET / HTTP/1.1\r\n\r\n", keepAlive));
    EXPECT_TRUE(keepAlive);
    EXPECT_TRUE(CheckRequestHead("GET / HTTP/1.0\r\nconnection: KEEP-ALIVE\r\n\r\n", keepAlive));
    EXPECT_TRUE(keepAlive);
    EXPECT_TRUE(CheckRequestHead("GET / HTTP/1.0\r\n\r\n", keepAlive));
    EXPECT_FALSE(keepAlive);
    EXPECT_TRUE(CheckRequestHead("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", keepAlive));
    EXPECT_FALSE(CheckRequestHead("GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", keepAlive));
    EXPECT_FALSE(CheckRequestHead("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", keepAlive));
    EXPECT_FALSE(CheckRequestHead("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", keepAlive));
    EXPECT_FALSE(CheckRequestHead("GET / HTTP/1.1\r\nBad Header\r\n\r\n", keepAlive));
    // 18 is the 16 bytes of the request line with its CRLF plus the closing CRLF, so the trailing
    // "GET" is left for the next request; a bare LF ending is no complete head and gives 0.
    EXPECT_EQ(RequestHeadLength("GET / HTTP/1.1\r\n\r\nGET"), 18u);
    EXPECT_EQ(RequestHeadLength("GET / HTTP/1.1\r\n\n"), 0u);
}

TEST(HttpPieces, TextsOfPages) {
    // ListingTime uses a 12-hour clock: 05:57 stays AM, seven hours later shows 12:57 PM, and one
    // minute past midnight shows as 12:01 AM rather than 00:01.
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDate(1797141440), "Sun, 13 Dec 2026 05:57:20 GMT");
    EXPECT_EQ(ListingTime(1797141440), "12/13/2026 05:57:20 AM");
    EXPECT_EQ(ListingTime(1797141440 + 7 * 3600), "12/13/2026 12:57:20 PM");
    EXPECT_EQ(ListingTime(1797033660), "12/12/2026 12:01:00 AM");
    // Below 1024 a size is whole bytes, two spaces and "B"; from 1024 up it is divided by a power
    // of 1024 with two decimals, so 1536 gives 1536 / 1024 = 1.50 KB.
    struct Size {
        uint64_t bytes;
        const char* text;
    };
    for (const Size& s : {Size{0, "0  B"}, Size{1023, "1023  B"}, Size{1024, "1.00 KB"}, Size{1536, "1.50 KB"},
                          Size{1048576, "1.00 MB"}, Size{3 * 1073741824ULL, "3.00 GB"}})
        EXPECT_EQ(SizeText(s.bytes), s.text);
    EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
    // With false every reserved byte, "/" included, is escaped in upper-case hex and UTF-8 bytes
    // one at a time, while "~" is kept; with true the slashes of a path stay.
    EXPECT_EQ(PercentEncode("a b/#?%\r\n\xc3\xa9~", false), "a%20b%2F%23%3F%25%0D%0A%C3%A9~");
    EXPECT_EQ(PercentEncode("/a b/", true), "/a%20b/");
    // The page starts with a doctype and puts the title between h2 tags exactly as given, CRLF
    // included.
    EXPECT_EQ(ErrorPage("T\r\n", "D").substr(0, 9), "<!DOCTYPE");
    EXPECT_NE(ErrorPage("T\r\n", "D").find("<h2>T\r\n</h2>\r\n<hr>"), std::string::npos);
}

TEST(HttpPieces, ListingOrders) {
    const std::vector<ListingEntry> entries = {
        {"b.txt", false, 30, 300}, {"A.txt", false, 10, 100}, {"zdir", true, 0, 50}, {"Cdir", true, 0, 500},
        {"c.txt", false, 30, 200},
    };
    auto order = [&](const char* key) {
        std::vector<ListingEntry> sorted = entries;
        SortListing(sorted, key);
        std::string names;
        for (const auto& e : sorted) names += e.name + " ";
        return names;
    };
    // Name order puts folders first and compares without case, so "Cdir" precedes "zdir" and
    // "A.txt" precedes "b.txt"; "dn" reverses each group but keeps folders first. Size order lists
    // files first (A.txt 10, then the two of 30 by name) and folders last, while time order keeps
    // folders first: zdir 50 before Cdir 500, then files at 100, 200, 300. An unknown key keeps
    // the input order.
    EXPECT_EQ(order(""), "Cdir zdir A.txt b.txt c.txt ");
    EXPECT_EQ(order("an"), order(""));
    EXPECT_EQ(order("dn"), "zdir Cdir c.txt b.txt A.txt ");
    EXPECT_EQ(order("asn"), "A.txt b.txt c.txt Cdir zdir ");
    EXPECT_EQ(order("dsn"), "b.txt c.txt A.txt Cdir zdir ");
    EXPECT_EQ(order("atn"), "zdir Cdir A.txt c.txt b.txt ");
    EXPECT_EQ(order("dtn"), "Cdir zdir b.txt c.txt A.txt ");
    EXPECT_EQ(order("bogus"), "b.txt A.txt zdir Cdir c.txt ");

    // For each current key, the column sorted ascending links to its descending key and every
    // other column to its ascending key; the default order counts as ascending by name, so its
    // name column links to "dn".
    struct Head {
        const char* key;
        const char* links[3];
    };
    for (const Head& h : {Head{"", {"dn", "asn", "atn"}}, Head{"an", {"dn", "asn", "atn"}},
                          Head{"asn", {"an", "dsn", "atn"}}, Head{"atn", {"an", "asn", "dtn"}},
                          Head{"dn", {"an", "asn", "atn"}}, Head{"dsn", {"an", "asn", "atn"}},
                          Head{"dtn", {"an", "asn", "atn"}}}) {
        SCOPED_TRACE(h.key);
        const std::string head = TableHead(h.key);
        EXPECT_NE(head.find(std::string("?sort=") + h.links[0] + "\">Filename"), std::string::npos);
        EXPECT_NE(head.find(std::string("?sort=") + h.links[1] + "\">Filesize"), std::string::npos);
        EXPECT_NE(head.find(std::string("?sort=") + h.links[2] + "\">Filetime"), std::string::npos);
    }
    // Only file sizes are summed, 10 + 30 + 30 = 70, shown as "70 Bytes"; one file of two MiB
    // shows as "2.00 MB".
    EXPECT_EQ(StatisticsLine(entries), "Found: 2 folders and 3 files (70 Bytes)");
    EXPECT_EQ(StatisticsLine({{"x", false, 2 * 1048576, 0}}), "Found: 0 folders and 1 files (2.00 MB)");
}

// Each built-in picture must start with the given header bytes and end in the trailer byte, with
// its size pinned exactly; names are case sensitive, and the icon is found only when the second
// argument is false.
TEST(HttpPieces, BuiltInPictures) {
    for (const char* path : {"/~imgUpFolder", "/~imgFolder", "/~imgFile"}) {
        const BuiltinResource* picture = FindBuiltinResource(path, false);
        ASSERT_TRUE(picture);
        EXPECT_EQ(std::memcmp(picture->bytes, "GIF89a\x10\x00\x10\x00", 10), 0);
        EXPECT_EQ(picture->bytes[picture->size - 1], 0x3B);  // trailer
    }
    EXPECT_EQ(FindBuiltinResource("/~imgUpFolder", false)->size, 578u);
    EXPECT_EQ(FindBuiltinResource("/~imgFolder", false)->size, 562u);
    EXPECT_EQ(FindBuiltinResource("/~imgFile", false)->size, 97u);
    const BuiltinResource* icon = FindBuiltinResource("/favicon.ico", false);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size, 1150u);
    EXPECT_EQ(std::memcmp(icon->bytes, "\0\0\1\0\1\0\x10\x10", 8), 0);
    EXPECT_FALSE(FindBuiltinResource("/favicon.ico", true));
    EXPECT_FALSE(FindBuiltinResource("/~imgfile", false));
}

}  // namespace
}  // namespace quilo::fileserv
