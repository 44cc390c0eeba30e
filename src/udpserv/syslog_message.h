#pragma once
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace quilo {

inline constexpr size_t kSyslogReceiveBuffer = 1024;

// A datagram the collector keeps: at least 5 bytes, and either "<" first (a
// priority) or ">>>" at the fifth to seventh bytes. The wake-up datagram and
// other strays fail.
bool IsSyslogDatagram(std::span<const uint8_t> datagram);

// The received bytes with every byte of value 128 or more shown as ".".
std::string SyslogText(std::span<const uint8_t> datagram);

// Local time in the fixed 24-character form "Sat Dec  5 17:13:28 2026",
// English names whatever the locale.
std::string FixedFormTime(const std::tm& local);

// The log-file line: the time text, ": ", the message up to its first NUL, CR LF.
std::string SyslogFileLine(const std::string& timeText, const std::string& text);

// The console's syslog event:
//   | sender address, NUL-terminated | message bytes | NUL |
//   | 16                             | n             | 1   |
std::vector<uint8_t> SyslogConsoleEvent(const std::string& senderDotted, const std::string& text);

}  // namespace quilo
