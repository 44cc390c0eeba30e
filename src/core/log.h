#pragma once
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/message_box.h"

namespace quilo {

#define QUILO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Log levels. A line is written when its level is at most the threshold
// (QUILO_LOG, 8 by default), so everything above 8 is hidden unless asked for.
inline constexpr int kLogError = 0;     // failures the operator must see
inline constexpr int kLogEvent = 1;     // the ordinary account of what a service does
inline constexpr int kLogDetail = 2;    // routine detail: requests ignored, filters
inline constexpr int kLogRoutine = 5;   // every request received, answer sizes
inline constexpr int kLogThread = 9;    // option changes, worker threads starting and ending
inline constexpr int kLogProtocol = 10; // protocol detail: final names, OACK sizes
inline constexpr int kLogPacket = 12;   // per-packet decisions
inline constexpr int kLogAll = 15;      // full dumps (lease lists)

// Running log: "[MM/DD hh:mm:ss.mmm] " and the message, at most 511 characters,
// to the console (kind 1) and, when QUILO_LogFile is set, appended to that file.
void LogLine(int level, const char* format, ...) QUILO_PRINTF(2, 3);
// Developer trace: "Th%5d :" and the message, to the trace channel only.
void TraceLine(const char* format, ...) QUILO_PRINTF(1, 2);
// A condition the user must see: console kind 3, and the event log when enabled.
void ReportError(const char* format, ...) QUILO_PRINTF(1, 2);
// A message box for the user: console kind 2.
void ReportMessage(const char* format, ...) QUILO_PRINTF(1, 2);
// A local message box (headless: standard error); returns the button pressed,
// or 1 when the box does not ask a question.
int ShowMessageBox(void* owner, const char* format, const char* caption, unsigned style, ...)
    QUILO_PRINTF(2, 5);
// Text of the calling thread's last system error (errno).
const char* LastErrorText();

// Text a client chose (a file name, a host name, a DNS name, a message),
// made safe for a log line, a console record or the administrator's terminal:
// control bytes and DEL become "\xNN", so a client can neither forge a line
// nor send escape sequences. Other bytes stay as they are.
std::string PrintableText(std::string_view text);

// Formats into a string of at most 511 characters.
std::string FormatMessage(const char* format, ...) QUILO_PRINTF(1, 2);

// Batches written to the log file so far (lines from threads logging at once
// share a batch: one write and one sync).
uint64_t LogFileBatches();

// Set when the process begins to close: LogLine drops every line from then on.
void SetShuttingDown(bool value);
bool ShuttingDown();

// Also writes log lines to standard error (foreground run on a terminal).
void SetLogEcho(bool value);
// With false, echoed lines leave out the time prefix (the journal adds its own).
void SetLogEchoTime(bool value);

inline constexpr size_t kMaxLogLine = 511;

}  // namespace quilo
