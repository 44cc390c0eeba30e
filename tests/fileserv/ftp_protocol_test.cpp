// Command lines, paths, arguments and listing lines of the FTP service.
#include "fileserv/ftp_protocol.h"

#include <gtest/gtest.h>

namespace quilo::fileserv {
namespace {

// Feed appends the lines completed by these bytes to the vector passed in. The reader keeps any
// unfinished line for the next call.
std::vector<FtpLineReader::Line> Feed(FtpLineReader& reader, const std::string& bytes) {
    std::vector<FtpLineReader::Line> lines;
    reader.Feed(bytes.data(), bytes.size(), lines);
    return lines;
}

// Lines flagged tooLong become a marker, so that a table can tell them apart from real text.
std::vector<std::string> Texts(const std::vector<FtpLineReader::Line>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.tooLong ? "<too long>" : line.text);
    return texts;
}

// CR LF, a bare LF, a bare CR and NUL each end a line, and empty lines give nothing. The unended
// "SYST" waits in the reader until the first NUL of the next call ends it.
TEST(FtpLineReader, CutsLinesAtCrLfAndNulAndSkipsEmptyOnes) {
    FtpLineReader reader;
    EXPECT_EQ(Texts(Feed(reader, "USER a\r\n\r\nPASS b\nNOOP\rSYST")), (std::vector<std::string>{"USER a", "PASS b", "NOOP"}));
    EXPECT_EQ(Texts(Feed(reader, std::string("\0QUIT\0", 6))), (std::vector<std::string>{"SYST", "QUIT"}));
}

// Telnet IAC (0xFF) and its command byte are removed. An option command such as 0xFB also takes
// the next byte, here 'X'.
TEST(FtpLineReader, DropsTelnetSequencesEvenAcrossReads) {
    FtpLineReader reader;
    // IAC IP, IAC DM (what lftp sends before ABOR), then IAC split over two reads.
    EXPECT_EQ(Texts(Feed(reader, "\xff\xf4\xff\xf2" "ABOR\r\n\xff")), (std::vector<std::string>{"ABOR"}));
    // The IAC left at the end of the previous read pairs with 0xFB here, so only NOOP survives.
    EXPECT_EQ(Texts(Feed(reader, "\xfbX" "NOOP\r\n")), (std::vector<std::string>{"NOOP"}));
    // IAC IAC is one data byte.
    EXPECT_EQ(Texts(Feed(reader, "RETR a\xff\xff" "b\r\n")), (std::vector<std::string>{"RETR a\xff" "b"}));
}

// 291 characters still make an ordinary line. 10000 characters without an end give one tooLong
// result. The rest of that line, up to its CR LF, is then dropped before NOOP is read.
TEST(FtpLineReader, AnswersALongLineOnceAndDropsItsRest) {
    FtpLineReader reader;
    EXPECT_EQ(Texts(Feed(reader, std::string(291, 'a') + "\r\n")).at(0).size(), 291u);
    auto lines = Texts(Feed(reader, std::string(10000, 'x')));
    EXPECT_EQ(lines, (std::vector<std::string>{"<too long>"}));
    EXPECT_EQ(Texts(Feed(reader, std::string(5000, 'y') + "\r\nNOOP\r\n")), (std::vector<std::string>{"NOOP"}));
}

// The command word is upper-cased, but the argument keeps its case. No blank gives no argument,
// while a trailing blank gives an empty one. In the loggable form, the seven-character PASS
// argument is shown as eight asterisks.
TEST(FtpCommand, SplitsAtTheFirstBlankAndUppercasesTheWord) {
    EXPECT_EQ(SplitFtpCommand("retr a b").word, "RETR");
    EXPECT_EQ(SplitFtpCommand("retr a b").argument, "a b");
    EXPECT_FALSE(SplitFtpCommand("PWD").argument);
    EXPECT_EQ(SplitFtpCommand("LIST ").argument, "");
    EXPECT_EQ(LoggableCommandLine("pass hunter2"), "PASS ********");
    EXPECT_EQ(LoggableCommandLine("USER bob"), "USER bob");
}

// Backslashes become slashes, empty and '.' parts vanish, and '..' removes the previous part but
// never climbs above the root. A trailing slash is dropped, and a relative path stays relative. A
// drive prefix acts as the root, so C:/x/../.. stops at C:/.
TEST(FtpPath, NormalisesAsTheServiceDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},           {"", "/"},           {".", "/"},          {"..", "/"},
        {"/a/b/", "/a/b"},    {"//a//b", "/a/b"},  {"/a/./b", "/a/b"},  {"/a/b/.", "/a/b"},
        {"/a/../b", "/b"},    {"/../../..", "/"},  {"\\a\\b", "/a/b"},  {"./a", "a"},
        {"../a", "a"},        {"C:/x/../..", "C:/"}, {"C:/", "C:/"},    {"/a/b/../../../c", "/c"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeFtpPath(in), out) << in;
}

// A relative argument is joined to the current directory, while an absolute one replaces it. The
// result is then normalised, so any run of '..' ends at the top. A 261-character name yields no
// path, while 259 characters are allowed.
TEST(FtpPath, VirtualPathsStayBelowTheTopAndWithinTheLimit) {
    EXPECT_EQ(FtpVirtualPath("/a", std::nullopt), "/a");
    EXPECT_EQ(FtpVirtualPath("/a", std::string("b")), "/a/b");
    EXPECT_EQ(FtpVirtualPath("/a", std::string("/b")), "/b");
    EXPECT_EQ(FtpVirtualPath("/", std::string("../../../etc/passwd")), "/etc/passwd");
    EXPECT_EQ(FtpVirtualPath("/", std::string("..\\..\\boot.ini")), "/boot.ini");
    EXPECT_FALSE(FtpVirtualPath("/", std::string(261, 'a')));
    EXPECT_TRUE(FtpVirtualPath("/", std::string(259, 'a')));
}

TEST(FtpArguments, PortTable) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t port;
    };
    const Case cases[] = {
        {"127,0,0,1,4,1", true, 0x7F000001, 1025},
        {"10, 0 ,0,2,255,255", true, 0x0A000002, 65535},
        {"0,0,0,0,4,1", false, 0, 0},      {"127,0,0,1,0,0", false, 0, 0},
        {"256,0,0,1,4,1", false, 0, 0},    {"127,0,0,1,4", false, 0, 0},
        {"127,0,0,1,4,1,7", false, 0, 0},  {"127,0,0,1,4,x", false, 0, 0},
        {"-1,0,0,1,4,1", false, 0, 0},     {"", false, 0, 0},
        {",,,,,", false, 0, 0},            {"127,0,0,1,4,99999999999", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto target = ParsePortArgument(c.text);
        ASSERT_EQ(target.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(target->address, c.address) << c.text;
        EXPECT_EQ(target->port, c.port) << c.text;
    }
    // REST accepts the full uint64 range and nothing past it, and a sign or trailing letter makes
    // it fail.
    EXPECT_EQ(ParseRestOffset("100"), 100u);
    EXPECT_EQ(ParseRestOffset("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(ParseRestOffset("18446744073709551616"));
    EXPECT_FALSE(ParseRestOffset("-1"));
    EXPECT_FALSE(ParseRestOffset("1x"));
}

// The mode is octal with at most four digits, and 8 or 9 is refused. The path is the whole rest of
// the text, blanks included, and must be present and within the length limit. A first word other
// than CHMOD, in either case, gives NotChmod, and so does CHMOD with nothing after it.
TEST(FtpArguments, SiteChmodTable) {
    struct Case {
        const char* text;
        SiteChmodStatus status;
        uint16_t mode;
        const char* path;
    };
    const Case cases[] = {
        {"CHMOD 755 a b.txt", SiteChmodStatus::Ok, 0755, "a b.txt"},
        {"chmod 4755 x", SiteChmodStatus::Ok, 04755, "x"},
        {"CHMOD 7 x", SiteChmodStatus::Ok, 07, "x"},
        {"CHMOD 0 x", SiteChmodStatus::Ok, 0, "x"},
        {"CHMOD 789 x", SiteChmodStatus::SyntaxError, 0, ""},
        {"CHMOD 17777 x", SiteChmodStatus::SyntaxError, 0, ""},
        {"CHMOD 755", SiteChmodStatus::SyntaxError, 0, ""},
        {"CHMOD 755 ", SiteChmodStatus::SyntaxError, 0, ""},
        {"CHMOD", SiteChmodStatus::NotChmod, 0, ""},
        {"UMASK 022", SiteChmodStatus::NotChmod, 0, ""},
        {"", SiteChmodStatus::NotChmod, 0, ""},
    };
    for (const auto& c : cases) {
        auto chmod = ParseSiteChmod(c.text);
        EXPECT_EQ(chmod.status, c.status) << c.text;
        if (c.status != SiteChmodStatus::Ok) continue;
        EXPECT_EQ(chmod.mode, c.mode) << c.text;
        EXPECT_EQ(chmod.path, c.path) << c.text;
    }
    EXPECT_EQ(ParseSiteChmod("CHMOD 644 " + std::string(261, 'a')).status, SiteChmodStatus::SyntaxError);
}

// Leading words that start with '-' carry option letters, combined or separate. Everything after
// them, blanks included, is the path; with options only, there is no path.
TEST(FtpListing, OptionsAndPath) {
    auto options = ParseListOptions(std::string("-la -F sub dir"));
    EXPECT_TRUE(options.all);
    EXPECT_TRUE(options.classify);
    EXPECT_FALSE(options.directoriesOnly);
    EXPECT_EQ(options.path, "sub dir");
    EXPECT_FALSE(ParseListOptions(std::string("-d")).path);
    EXPECT_TRUE(ParseListOptions(std::string("-d")).directoriesOnly);
}

// Set-id and sticky bits show as s or t where execute is set, and as S or T where it is not. 02745
// has no group execute, hence the S.
TEST(FtpListing, PermissionCharacters) {
    EXPECT_EQ(PermissionText(0755, false), "-rwxr-xr-x");
    EXPECT_EQ(PermissionText(0644, true), "drw-r--r--");
    EXPECT_EQ(PermissionText(04755, false), "-rwsr-xr-x");
    EXPECT_EQ(PermissionText(02745, false), "-rwxr-Sr-x");
    EXPECT_EQ(PermissionText(01777, true), "drwxrwxrwt");
    EXPECT_EQ(PermissionText(01776, true), "drwxrwxrwT");
}

// A line gives the permissions, a fixed link count and owner, the size right-aligned, then the
// date and the name, with '/' added when the last flag is set. One hour back shows 03:26. Two
// years of 365 days back land on Dec 14 2023, because 2024 has a leap day, and show the year
// instead of the time.
TEST(FtpListing, RecentFilesShowTheTimeOlderOnesTheYear) {
    const time_t now = 1765600000;  // 2025-12-13 04:26:40 UTC
    EXPECT_EQ(FormatListLine(0644, false, 1234, now - 3600, now, "a.txt", false),
              "-rw-r--r-- 1 user group           1234 Dec 13 03:26 a.txt\r\n");
    const time_t twoYearsAgo = now - 2 * 365 * 86400;
    EXPECT_EQ(FormatListLine(0755, true, 4096, twoYearsAgo, now, "old", true),
              "drwxr-xr-x 1 user group           4096 Dec 14  2023 old/\r\n");
    // A time in the future shows the time, as a recent one does.
    EXPECT_NE(FormatListLine(0644, false, 1, now + 86400 * 400, now, "f", false).find(" 04:26 f"),
              std::string::npos);
}

// Doubling keeps a quote inside a quoted 257 reply, as in the PWD reply of the server tests.
TEST(FtpReplies, QuotesInsideAPathAreDoubled) { EXPECT_EQ(QuotePath("/a\"b"), "/a\"\"b"); }

}  // namespace
}  // namespace quilo::fileserv
