#include "udpserv/syslog_message.h"

#include <algorithm>
#include <cstdio>

namespace quilo {
namespace {

constexpr size_t kMinimumLength = 5;
constexpr size_t kAddressField = 16;

}  // namespace

bool IsSyslogDatagram(std::span<const uint8_t> datagram) {
    if (datagram.size() < kMinimumLength) return false;
    if (datagram[0] == '<') return true;
    // The marker bytes must have been received: a 5- or 6-byte datagram cannot
    // carry them.
    return datagram.size() >= 7 && datagram[4] == '>' && datagram[5] == '>' && datagram[6] == '>';
}

std::string SyslogText(std::span<const uint8_t> datagram) {
    std::string text(datagram.begin(), datagram.end());
    // Control bytes would let a sender forge lines in the file or drive the
    // reader's terminal; they show as "." like the bytes from 128 up.
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) c = '.';
    }
    return text;
}

std::string FixedFormTime(const std::tm& local) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDays[std::clamp(local.tm_wday, 0, 6)],
                  kMonths[std::clamp(local.tm_mon, 0, 11)], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_year + 1900);
    return text;
}

std::string SyslogFileLine(const std::string& timeText, const std::string& text) {
    std::string line = timeText.substr(0, 24);
    line.insert(0, 24 - line.size(), ' ');
    line += ": ";
    line.append(text.c_str());
    line += "\r\n";
    return line;
}

std::vector<uint8_t> SyslogConsoleEvent(const std::string& senderDotted, const std::string& text) {
    std::vector<uint8_t> event(kAddressField + text.size() + 1, 0);
    std::copy_n(senderDotted.begin(), std::min(senderDotted.size(), kAddressField - 1), event.begin());
    std::copy(text.begin(), text.end(), event.begin() + kAddressField);
    return event;
}

}  // namespace quilo
