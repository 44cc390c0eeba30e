/*
 * Parses and formats the FTP control protocol. FtpLineReader strips Telnet command sequences from
 * the byte stream and cuts it into lines, reporting an overlong line once and skipping to its end;
 * its state lasts across Feed calls, so each connection needs its own reader. The split, path,
 * PORT, REST, SITE CHMOD and LIST parsers turn arguments into values and answer bad input with
 * nothing or a status. The formatting helpers build ls-style listing lines and quoted paths for
 * replies.
 */
#include "fileserv/ftp_protocol.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace quilo::fileserv {
namespace {

constexpr unsigned char kIac = 255;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDont = 254;

// NUL counts as a line end, so a zero byte ends a command and what follows starts a new line.
bool IsLineEnd(unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; }

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool IsDrivePrefix(std::string_view path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

}  // namespace

void FtpLineReader::Feed(const char* data, size_t length, std::vector<Line>& out) {
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        switch (telnet_) {
            case Telnet::Iac:
                // WILL, WONT, DO, DONT carry one option byte more; IAC IAC is
                // a data byte; every other command is two bytes long.
                if (c == kIac) {
                    telnet_ = Telnet::Data;
                    TakeByte(c, out);
                } else {
                    telnet_ = (c >= kWill && c <= kDont) ? Telnet::Option : Telnet::Data;
                }
                continue;
            case Telnet::Option: telnet_ = Telnet::Data; continue;
            case Telnet::Data: break;
        }
        // The state outlives the call, so an IAC at the end of one read still swallows the command
        // byte at the start of the next.
        if (c == kIac) {
            telnet_ = Telnet::Iac;
            continue;
        }
        TakeByte(c, out);
    }
}

void FtpLineReader::TakeByte(unsigned char c, std::vector<Line>& out) {
    if (IsLineEnd(c)) {
        // CR LF gives one line: the second end byte meets an empty buffer and adds nothing, and
        // blank lines vanish the same way.
        if (!discarding_ && !pending_.empty()) out.push_back(Line{false, std::move(pending_)});
        pending_.clear();
        discarding_ = false;
        return;
    }
    if (discarding_) return;
    pending_.push_back(static_cast<char>(c));
    // The buffer keeps one byte for its terminating NUL.
    if (pending_.size() >= kFtpCommandBuffer) {
        // One marker line with the flag set stands for the whole overlong line; its remaining
        // bytes are dropped until the next line end clears discarding_.
        out.push_back(Line{true, {}});
        pending_.clear();
        discarding_ = true;
    }
}

FtpCommand SplitFtpCommand(std::string_view line) {
    const size_t blank = line.find(' ');
    // Only the command word is upper-cased; the argument after the first blank keeps its case and
    // any further blanks, e.g. "stor My File" gives "STOR" and "My File".
    if (blank == std::string_view::npos) return FtpCommand{Upper(line), std::nullopt};
    return FtpCommand{Upper(line.substr(0, blank)), std::string(line.substr(blank + 1))};
}

std::string LoggableCommandLine(std::string_view line) {
    if (SplitFtpCommand(line).word == "PASS") return "PASS ********";
    return std::string(line);
}

std::string NormalizeFtpPath(std::string_view input) {
    std::string path(input);
    for (char& c : path)
        if (c == '\\') c = '/';
    std::string prefix;
    std::string_view rest = path;
    // The drive prefix is kept and never popped by "..", e.g. "C:\..\x" becomes "C:/x".
    if (IsDrivePrefix(rest)) {
        prefix = std::string(rest.substr(0, 2)) + "/";
        rest.remove_prefix(2);
    } else if (!rest.empty() && rest[0] == '/') {
        prefix = "/";
    }
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view part = rest.substr(start, end - start);
        if (part == "..") {
            // A ".." above the top is dropped, e.g. "/../../etc" becomes "/etc".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = prefix;
    // A relative path whose first name looks like a drive ("./a:x") keeps its
    // "./", or normalising it again would read that name as a drive.
    if (prefix.empty() && !parts.empty() && IsDrivePrefix(parts.front())) out = "./";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // An empty result, e.g. from "", "." or "a/..", becomes "/".
    return out.empty() ? "/" : out;
}

std::optional<std::string> FtpVirtualPath(const std::string& currentDirectory,
                                          const std::optional<std::string>& argument) {
    std::string path;
    if (!argument || argument->empty()) {
        path = currentDirectory;
    } else if ((*argument)[0] == '/' || (*argument)[0] == '\\') {
        path = *argument;
    } else {
        path = currentDirectory + "/" + *argument;
    }
    // The raw length is bounded before normalising because ".." parts could shrink an arbitrarily
    // long input below the later limit.
    if (path.size() > 4 * kFtpMaxPath) return std::nullopt;
    std::string normal = NormalizeFtpPath(path);
    if (normal.size() > kFtpMaxPath) return std::nullopt;
    return normal;
}

namespace {

template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: a sign, trailing text or a value too large for T gives
    // nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<FtpPortTarget> ParsePortArgument(std::string_view text) {
    uint32_t numbers[6];
    size_t count = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        if (count == 6) return std::nullopt;
        auto value = ParseDecimal<uint32_t>(TrimBlanks(text.substr(start, end - start)));
        if (!value || *value > 255) return std::nullopt;
        numbers[count++] = *value;
        start = end + 1;
    }
    if (count != 6) return std::nullopt;
    FtpPortTarget target;
    // Example: "192,168,1,2,7,138" gives address 0xC0A80102 and port 7 * 256 + 138 = 1930.
    target.address = numbers[0] << 24 | numbers[1] << 16 | numbers[2] << 8 | numbers[3];
    target.port = static_cast<uint16_t>(numbers[4] << 8 | numbers[5]);
    if (target.address == 0 || target.port == 0) return std::nullopt;
    return target;
}

std::optional<uint64_t> ParseRestOffset(std::string_view text) { return ParseDecimal<uint64_t>(TrimBlanks(text)); }

SiteChmod ParseSiteChmod(std::string_view argument) {
    SiteChmod result;
    // Text not starting with "CHMOD " returns the default result; every later early return reports
    // SyntaxError.
    if (argument.size() < 6 || Upper(argument.substr(0, 6)) != "CHMOD ") return result;
    result.status = SiteChmodStatus::SyntaxError;
    std::string_view rest = argument.substr(6);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return result;
    const std::string_view mode = rest.substr(0, blank);
    std::string_view path = rest.substr(blank + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    // The mode is one to four octal digits; the path is all text after the blanks that follow the
    // mode, inner blanks included.
    if (mode.empty() || mode.size() > 4 || path.empty() || path.size() > kFtpMaxPath) return result;
    uint16_t value = 0;
    for (char c : mode) {
        // A digit above 7 is no octal digit: a syntax error, not a silent
        // carry into the next position.
        if (c < '0' || c > '7') return result;
        // Example: "0755" gives 0, 7, 61, then 493.
        value = static_cast<uint16_t>(value * 8 + (c - '0'));
    }
    result.status = SiteChmodStatus::Ok;
    result.mode = value;
    result.path = std::string(path);
    return result;
}

ListOptions ParseListOptions(const std::optional<std::string>& argument) {
    ListOptions options;
    if (!argument) return options;
    std::string_view rest = *argument;
    // Leading words starting with '-' are option groups, where letters other than a, d and F are
    // ignored; the first other word starts the path, e.g. "-la /pub" sets all and the path "/pub".
    while (true) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '-') break;
        const size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        for (char c : word.substr(1)) {
            if (c == 'a') options.all = true;
            if (c == 'd') options.directoriesOnly = true;
            if (c == 'F') options.classify = true;
        }
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    if (!rest.empty()) options.path = std::string(rest);
    return options;
}

std::string PermissionText(uint16_t mode, bool directory) {
    std::string text = directory ? "d" : "-";
    static constexpr char kRwx[] = "rwx";
    static constexpr char kSetExec[] = "sst";
    static constexpr char kSetOnly[] = "SST";
    // For each class the shift runs 6, 3, 0, and its special bit (04000 >> who) replaces the
    // execute letter, lowercase when execute is set and uppercase when not; e.g. 04755 for a file
    // gives "-rwsr-xr-x".
    for (int who = 0; who < 3; ++who) {
        const int shift = 6 - 3 * who;
        const bool special = mode & (04000 >> who);
        for (int bit = 0; bit < 3; ++bit) {
            const bool set = mode & (1u << (shift + 2 - bit));
            if (bit == 2 && special) {
                text += set ? kSetExec[who] : kSetOnly[who];
            } else {
                text += set ? kRwx[bit] : '-';
            }
        }
    }
    return text;
}

std::string FormatListLine(uint16_t mode, bool directory, uint64_t size, time_t modified, time_t now,
                           const std::string& name, bool classify) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm when {};
    gmtime_r(&modified, &when);
    char stamp[16];
    // Entries changed within the last 180 days, and any dated in the future, show hour and minute
    // in UTC; older ones show the year.
    constexpr time_t kRecent = 15552000;  // 180 days
    if (now - modified < kRecent)
        std::snprintf(stamp, sizeof stamp, "%02d:%02d", when.tm_hour, when.tm_min);
    else
        std::snprintf(stamp, sizeof stamp, "%5d", when.tm_year + 1900);
    char head[96];
    // Link count, owner and group are fixed text; the size fills 14 columns.
    std::snprintf(head, sizeof head, "%s 1 user group %14llu %s %2d %s ", PermissionText(mode, directory).c_str(),
                  static_cast<unsigned long long>(size), kMonths[when.tm_mon % 12], when.tm_mday, stamp);
    std::string line = head + name;
    if (classify && directory) line += '/';
    return line + "\r\n";
}

// Each quote is doubled, e.g. a"b becomes a""b; no surrounding quotes are added.
std::string QuotePath(const std::string& path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == '"') out += '"';
    }
    return out;
}

}  // namespace quilo::fileserv
