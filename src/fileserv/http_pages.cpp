/*
 * Builds the HTML and text pieces of the file server's pages: dates, escaped and percent-encoded
 * names, size texts, the shared style sheet, error pages and directory listings. Small local
 * helpers (Joined, Printf, Scale, CompareNames) feed the public functions. DirectoryPage ties the
 * listing pieces together: TableHead for the sort links, one ListingRow per entry and
 * StatisticsLine for the counts. The entries must arrive already ordered, so SortListing runs
 * first, with the same sort key that TableHead receives. Every page line Joined produces ends in
 * CRLF.
 */
#include "fileserv/http_pages.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace quilo::fileserv {
namespace {

constexpr const char* kDocType =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Each line, the last included, is followed by CRLF, so {"a", "b"} gives "a\r\nb\r\n"; an empty
// list gives an empty string.
std::string Joined(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Formats into a fixed 128-byte buffer. snprintf returns the length the text would have had, so
// the clamp keeps the copy inside what was written: a would-be length of 200 gives 127 characters,
// and a negative result gives an empty string.
std::string Printf(const char* format, auto... args) {
    char buffer[128];
    const int length = std::snprintf(buffer, sizeof buffer, format, args...);
    return std::string(buffer, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof buffer) - 1)));
}

// The unit ladder shared by size texts and the statistics line.
struct Scaled {
    const char* unit;
    double value;
};
// Picks the largest binary unit the size reaches: 1536 gives KB with 1.5, and 1048576 gives MB
// with 1.0. Below 1024 there is no unit, and callers print the plain byte count.
std::optional<Scaled> Scale(uint64_t size) {
    if (size >= 1073741824ULL) return Scaled{"GB", static_cast<double>(size) / 1073741824.0};
    if (size >= 1048576ULL) return Scaled{"MB", static_cast<double>(size) / 1048576.0};
    if (size >= 1024ULL) return Scaled{"KB", static_cast<double>(size) / 1024.0};
    return std::nullopt;
}

// Compares the names bytewise without regard to ASCII case, so "b.txt" and "B.TXT" compare equal
// and keep their given order under the stable sort.
int CompareNames(const ListingEntry& a, const ListingEntry& b) { return ::strcasecmp(a.name.c_str(), b.name.c_str()); }

}  // namespace

// gmtime_r fills `parts` in UTC without touching shared state. The modulo on weekday and month
// keeps both lookups within the seven and twelve names.
std::string HttpDate(time_t when) {
    tm parts{};
    ::gmtime_r(&when, &parts);
    return Printf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7], parts.tm_mday,
                  kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string ListingTime(int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm parts{};
    ::gmtime_r(&when, &parts);
    // Maps the 24-hour clock to 12 hours: hour 0 gives 12 AM, 12 gives 12 PM, and 13 gives 1 PM.
    const int hour12 = parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12;
    return Printf("%d/%d/%d %02d:%02d:%02d %s", parts.tm_mon + 1, parts.tm_mday, parts.tm_year + 1900, hour12,
                  parts.tm_min, parts.tm_sec, parts.tm_hour < 12 ? "AM" : "PM");
}

// Escapes the five markup characters, so a name can sit both in element text and in a quoted
// attribute; every other byte, UTF-8 included, passes unchanged.
std::string HtmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string PercentEncode(std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        // Reading the byte as unsigned keeps bytes above 127 from going negative, so the nibble
        // shifts index kHex correctly: 0xC3 becomes "%C3", and a blank becomes "%20".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           byte == '-' || byte == '.' || byte == '_' || byte == '~' || (keepSlash && byte == '/');
        if (plain) {
            encoded += c;
            continue;
        }
        encoded += '%';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 15];
    }
    return encoded;
}

std::string PageStyle() {
    return Joined({
        "body, th { font-family:tahoma, verdana, arial, helvetica, sans; font-weight:normal; font-size:9pt; }",
        "body { margin:0; background-color:#DDF; padding:10px; }",
        "p { margin:0 }",
        "a { text-decoration:none;  background-color:Transparent; color:#05F; }",
        "a:visited { color:#55F; }",
        "a:hover { background-color:#EEF; }",
        "img { border-style:none }",
        "td { font-size:10pt; background:#FFF; border:1px solid #BBF }",
        "td img { vertical-align:top }",
        "th, th a, th a:visited { color:#555; font-size:13pt; font-weight:bold; padding-bottom:0; }",
        "#foldercomment { font-size:10pt; color:#888; background:#EEE; padding:3px; border:1px solid #DDD; "
        "border-bottom:3px solid #DDD; margin-top:2px; }",
        "#tools { text-align:right; font-size: 8pt; }",
        "#folder, .big { font-size:14pt; font-weight:bold;  }",
        "#folderlabel, #folderstats, #footer { font-size: 8pt; }",
        "#body {",
        "  border-bottom: 4px solid #BBF;",
        "     border-top: 4px solid #BBF;",
        "    border-left: 1px dotted #BBF;",
        "   border-right: 1px dotted #BBF;",
        "  background:#F3F3FF;",
        "  padding:15px;",
        "  margin:15px;",
        "}",
        ".comment { font-size:7pt; color:#888; background:#EEE; padding:3px; border:1px solid #DDD; margin-top:2px; }",
        ".button { float:right; padding:5px; padding-top:7px; margin:15px; border:2px solid black; background:white; "
        "font-size:8pt; font-weight:bold; }",
        ".button img { vertical-align:text-bottom; }",
        ".flag { font-weight:bold; font-size:8pt; background:white; color:red; text-align:center; border:1px solid "
        "red; }",
    });
}

std::string ErrorPage(std::string_view title, std::string_view date) {
    // The tab indents only the first style rule, because PageStyle already ends each rule with
    // CRLF.
    const std::string style = "\t" + PageStyle();
    const std::string heading = "<h2>" + std::string(title) + "</h2>";
    const std::string product = std::string("<a>") + kHttpProductName + " HTTP Server module</a>";
    const std::string when = "<br />" + std::string(date);
    return Joined({kDocType, "<html>", "  <head>",
                   "  <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />", "    <style>", style,
                   "    </style>", "  </head>", "<body>", heading, "<hr>",
                   "<div style=\"font-family:tahoma, verdana, arial, helvetica, sans; font-size:8pt;\">", product,
                   when, "</div>", "</body>", "</html>"});
}

std::string SizeText(uint64_t size) {
    // 1536 bytes gives "1.50 KB"; 1023 gives "1023  B", with two spaces before the unit.
    if (auto scaled = Scale(size)) return Printf("%.2f %s", scaled->value, scaled->unit);
    return Printf("%lu  B", static_cast<unsigned long>(size));
}

void SortListing(std::vector<ListingEntry>& entries, std::string_view key) {
    // True when `a` is a folder and `b` is not, so folders sort ahead of files; it is consulted
    // only when the two differ.
    auto foldersFirst = [](const ListingEntry& a, const ListingEntry& b) { return a.folder != b.folder ? a.folder : false; };
    using Less = std::function<bool(const ListingEntry&, const ListingEntry&)>;
    Less less;
    // The name orders compare without case; the stable sort keeps entries whose names compare
    // equal in their given order.
    if (key.empty() || key == "an") {
        less = [&](const ListingEntry& a, const ListingEntry& b) {
            return a.folder != b.folder ? foldersFirst(a, b) : CompareNames(a, b) < 0;
        };
    } else if (key == "dn") {
        less = [&](const ListingEntry& a, const ListingEntry& b) {
            return a.folder != b.folder ? foldersFirst(a, b) : CompareNames(a, b) > 0;
        };
    } else if (key == "asn" || key == "dsn") {
        // Entries of equal size fall back to ascending names.
        const bool ascending = key == "asn";
        less = [ascending](const ListingEntry& a, const ListingEntry& b) {
            if (a.folder != b.folder) return !a.folder;
            if (a.size != b.size) return ascending ? a.size < b.size : a.size > b.size;
            return CompareNames(a, b) < 0;
        };
    } else if (key == "atn" || key == "dtn") {
        // Times are the entries' `created` seconds; equal times fall back to ascending names.
        const bool ascending = key == "atn";
        less = [ascending, &foldersFirst](const ListingEntry& a, const ListingEntry& b) {
            if (a.folder != b.folder) return foldersFirst(a, b);
            if (a.created != b.created) return ascending ? a.created < b.created : a.created > b.created;
            return CompareNames(a, b) < 0;
        };
    } else {
        // An unknown key leaves the vector untouched instead of applying a default order.
        return;
    }
    std::stable_sort(entries.begin(), entries.end(), less);
}

// Each column link names the order a click switches to. By default the name link gives "dn", size
// gives "asn" and time gives "atn". A current "asn" turns the size link into "dsn", so a second
// click reverses it, and "atn" does the same for time. Any current key other than "an" or empty
// points the name link back to "an".
std::string TableHead(std::string_view key) {
    const char* name = "?sort=dn";
    const char* size = "?sort=asn";
    const char* time = "?sort=atn";
    if (key == "asn") {
        name = "?sort=an";
        size = "?sort=dsn";
    } else if (key == "atn") {
        name = "?sort=an";
        time = "?sort=dtn";
    } else if (key == "dn" || key == "dsn" || key == "dtn") {
        name = "?sort=an";
    }
    return std::string("<table cellpadding=5 style=\"border-collapse:collapse; border:1px solid #BBF;\">\r\n") +
           "<tr><th style=\"border:1px solid #BBF;\"><a href=\"" + name + "\">Filename</a>\r\n" +
           "<th style=\"border:1px solid #BBF;\"><a href=\"" + size + "\">Filesize</a>\r\n" +
           "<th style=\"border:1px solid #BBF;\"><a href=\"" + time + "\">Filetime</a>\r\n";
}

std::string StatisticsLine(const std::vector<ListingEntry>& entries) {
    // An empty listing has its own fixed text. Every other count uses the plural words, so a
    // single file reads "1 files".
    if (entries.empty()) return "Found: 0 folder and 0 file (0 Bytes)";
    unsigned folders = 0;
    unsigned files = 0;
    uint64_t total = 0;
    for (const ListingEntry& entry : entries) {
        entry.folder ? ++folders : ++files;
        // Folder entries add their sizes too, so the total includes whatever size the caller
        // stored for folders.
        total += entry.size;
    }
    if (auto scaled = Scale(total))
        return Printf("Found: %u folders and %u files (%.2f %s)", folders, files, scaled->value, scaled->unit);
    return Printf("Found: %u folders and %u files (%lu Bytes)", folders, files, static_cast<unsigned long>(total));
}

namespace {

std::string ListingRow(const ListingEntry& entry) {
    // The link is percent-encoded with "/" encoded as well, so the whole name stays one path
    // component of the link; the visible name is escaped for markup.
    const std::string href = PercentEncode(entry.name, false);
    const std::string name = HtmlEscape(entry.name);
    const std::string when = ListingTime(entry.created);
    if (entry.folder) {
        // The link ends in "/": a mirroring client then stores the folder as
        // a folder, where the round trip through the 301 made it a file.
        return "\r\n<tr><td>  <a href=\"./" + href + "/\"><img src=\"/~imgFolder\" /> <b>" + name +
               "</b></a><td align=center>-<td align=right>" + when;
    }
    // A file row shows its SizeText in the middle column, where a folder row shows "-".
    return "\r\n<tr><td>  <a href=\"./" + href + "\"><img src=\"/~imgFile\" /> <b>" + name +
           "</b></a><td align=right>" + SizeText(entry.size) + "<td align=right>" + when;
}

}  // namespace

std::string DirectoryPage(std::string_view path, const std::vector<ListingEntry>& entries, std::string_view key,
                          std::string_view date) {
    const std::string shownPath = HtmlEscape(path);
    std::string table;
    // An empty listing gets no table at all, only the statistics line.
    if (!entries.empty()) {
        table = TableHead(key);
        for (const ListingEntry& entry : entries) table += ListingRow(entry);
        table += "</table>";
    }
    // The root gets no UP link; anywhere else, the relative ".." leads one folder up from the
    // page's URL.
    const std::string upLink = path == "/" ? "" : "<a class=big href=\"..\"><img src=\"/~imgUpFolder\" /> UP</a>";
    // The icon link names the root's icon: a relative one would ask every
    // listed folder for an icon that only the root has.
    return Joined({kDocType, "<html>", "<head>",
                   "  <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />",
                   "  <style type=\"text/css\">", "  " + PageStyle(), "  </style>",
                   "  <title>" + std::string(kHttpProductName) + " " + shownPath + "</title>",
                   "  <link rel=\"shortcut icon\" href=\"/favicon.ico\" />", "</head>", "<body>",
                   "<div id=folderlabel>Folder</div>", "<div id=folder>" + shownPath + "</div>", "<div id=body>",
                   upLink, "<div id=folderstats>" + StatisticsLine(entries) + "</div>", table, "</div>",
                   "<div id=footer>", std::string("<a>") + kHttpProductName + " HTTP Server module</a>",
                   "<br />Servertime: " + std::string(date), "</div>", "</body>", "</html>"});
}

}  // namespace quilo::fileserv
