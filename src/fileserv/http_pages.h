#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::fileserv {

inline constexpr const char* kHttpServerName = "Quilo Zirezizov v3.0.0 HTML module";
inline constexpr const char* kHttpProductName = "Quilo Zirezizov v3.0.0";

// "Sun, 13 Dec 2026 05:37:20 GMT": English names whatever the locale.
std::string HttpDate(time_t when);

// A listing's time: "M/d/yyyy hh:mm:ss AM", the clock of the file system (UTC).
std::string ListingTime(int64_t seconds);

// Markup-safe text: & < > " ' become entities.
std::string HtmlEscape(std::string_view text);
// Everything but letters, digits, "-._~" (and "/" when `keepSlash`) becomes
// "%XX", so names with "#", "?", "%", blanks, line ends or UTF-8 round-trip.
std::string PercentEncode(std::string_view text, bool keepSlash);

std::string PageStyle();
std::string ErrorPage(std::string_view title, std::string_view date);

// "1.50 KB", "1023  B".
std::string SizeText(uint64_t size);

struct ListingEntry {
    std::string name;
    bool folder = false;
    uint64_t size = 0;
    int64_t created = 0;  // seconds since 1970 (birth time, else modification time)
};

// Orders the entries by a sort key of the page ("an", "dn", "asn", "dsn",
// "atn", "dtn"; empty is "an"); any other key keeps them as they are.
void SortListing(std::vector<ListingEntry>& entries, std::string_view key);
std::string TableHead(std::string_view key);
std::string StatisticsLine(const std::vector<ListingEntry>& entries);

// The whole listing page of `path` (as the client asked for it, decoded),
// entries already in order.
std::string DirectoryPage(std::string_view path, const std::vector<ListingEntry>& entries, std::string_view key,
                          std::string_view date);

}  // namespace quilo::fileserv
