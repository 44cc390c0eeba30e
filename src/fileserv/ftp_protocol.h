#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::fileserv {

// The pure parts of the FTP service: command lines, paths, arguments and
// listing lines. Nothing here touches a socket or a file.

inline constexpr size_t kFtpCommandBuffer = 292;
inline constexpr size_t kFtpMaxPath = 260;

// Splits the control stream into command lines. The stream is a Telnet one:
// clients send IAC IP, IAC DM before ABOR (the DM as urgent data, which the
// socket takes inline), so IAC sequences are dropped before a line is cut;
// IAC IAC is one 255 byte. A line ends at CR, LF or NUL; empty lines are
// skipped. A line that fills the 292-byte buffer without an end is reported
// once as too long and the rest of it is dropped up to the next line end.
class FtpLineReader {
public:
    struct Line {
        bool tooLong = false;
        std::string text;
    };
    // Feeds received bytes; appends the complete lines (and too-long marks).
    void Feed(const char* data, size_t length, std::vector<Line>& out);

private:
    enum class Telnet { Data, Iac, Option };
    void TakeByte(unsigned char c, std::vector<Line>& out);
    std::string pending_;
    bool discarding_ = false;
    Telnet telnet_ = Telnet::Data;
};

struct FtpCommand {
    std::string word;                    // upper-cased
    std::optional<std::string> argument; // absent when the line has no blank
};
// The command word is the text before the first blank; the rest is the argument.
FtpCommand SplitFtpCommand(std::string_view line);

// The line as it may be shown in a log: the argument of PASS is masked.
std::string LoggableCommandLine(std::string_view line);

// The path normalisation of the service: "\" becomes "/", "//" and "/./"
// collapse, "/.." removes the component before it (never past the start or a
// drive prefix such as "C:/"), a trailing "/" goes (except from "/" and a
// drive root), "." and ".." alone become "/". A client can therefore never
// climb above the top of the path it was given.
std::string NormalizeFtpPath(std::string_view path);

// The virtual path of an argument: absolute as given, else below the current
// directory; no argument is the current directory. Normalised; nothing when
// longer than 260 characters.
std::optional<std::string> FtpVirtualPath(const std::string& currentDirectory,
                                          const std::optional<std::string>& argument);

// "h1,h2,h3,h4,p1,p2": six decimal numbers of at most 255, the address not
// 0.0.0.0 and the port not 0. Address and port in host order.
struct FtpPortTarget {
    uint32_t address = 0;
    uint16_t port = 0;
};
std::optional<FtpPortTarget> ParsePortArgument(std::string_view text);

// REST: a decimal 64-bit offset.
std::optional<uint64_t> ParseRestOffset(std::string_view text);

// SITE CHMOD: "CHMOD <mode> <path>", the mode 1 to 4 octal digits read
// right-aligned, the path at most 260 characters.
enum class SiteChmodStatus { NotChmod, SyntaxError, Ok };
struct SiteChmod {
    SiteChmodStatus status = SiteChmodStatus::NotChmod;
    uint16_t mode = 0;
    std::string path;
};
SiteChmod ParseSiteChmod(std::string_view argument);

// LIST/NLST/STAT options: leading words that begin with "-".
struct ListOptions {
    bool all = false;             // a: names that begin with "."
    bool directoriesOnly = false; // d: NLST lists directories only
    bool classify = false;        // F: "/" after directory names in LIST lines
    std::optional<std::string> path;
};
ListOptions ParseListOptions(const std::optional<std::string>& argument);

// "drwxr-xr-x" for a directory (or "-" first for anything else) from a mode.
std::string PermissionText(uint16_t mode, bool directory);

// One LIST line with its CR LF. The time shows "hh:mm" when it is less than
// 180 days old or in the future, else the year; both in UTC.
std::string FormatListLine(uint16_t mode, bool directory, uint64_t size, time_t modified, time_t now,
                           const std::string& name, bool classify);

// The 257 reply quotes a path; a '"' inside it is doubled.
std::string QuotePath(const std::string& path);

}  // namespace quilo::fileserv
