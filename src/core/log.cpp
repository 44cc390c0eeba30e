/*
 * Formats and routes every diagnostic. LogLine stamps a time prefix and sends the line to the
 * console, to the log file and, when asked, to standard error. TraceLine goes only to the trace
 * channel. ReportError and ReportMessage go to the console and, when no console is verified, to a
 * local box. Log-file appends pass through one shared batcher, which allows one writer at a time
 * and groups lines into one write and one sync per file.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/version.h"
#include "platform/event.h"
#include "platform/event_log.h"
#include "platform/system_info.h"
#include "platform/trace_channel.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

std::atomic<bool> g_shuttingDown{false};
std::atomic<bool> g_echo{false};
std::atomic<bool> g_echoTime{true};

// vsnprintf returns the length the text would have had, so a 600-character result gives n = 600
// and is cut to 511 characters. A negative n gives an empty string.
std::string VFormat(const char* format, va_list args) {
    char buffer[kMaxLogLine + 1];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return {};
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), kMaxLogLine));
}

// Builds the 21-character "[MM/DD hh:mm:ss.mmm] " stamp in local time; the milliseconds are
// tv_usec / 1000, from 0 to 999.
std::string TimePrefix() {
    timeval now;
    ::gettimeofday(&now, nullptr);
    tm local;
    ::localtime_r(&now.tv_sec, &local);
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "[%02d/%02d %02d:%02d:%02d.%03d] ", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    return prefix;
}

// Only errors that may pass are worth another try; a missing directory or a
// refused permission will not change within 150 ms.
bool TransientOpenError(int error) {
    return error == EINTR || error == EAGAIN || error == EMFILE || error == ENFILE || error == ETXTBSY;
}

bool LogFileSet() { return CurrentSettings()->QUILO_LogFile[0] != '\0'; }

// A line goes to the console, the log file and the echo; with none of them
// there is nothing to format (a busy service logs every request).
bool LogLineWanted() { return ConsoleVerified() || LogFileSet() || g_echo; }

UniqueFd OpenLogFile(const std::string& path) {
    // Makes three attempts with a 50 ms pause after each transient failure, so it waits 150 ms at
    // most. A lasting error returns the empty descriptor at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd || !TransientOpenError(errno)) return fd;
        SleepMs(50);
    }
    return {};
}

// Lines for the log file, written in batches: the first thread with a line to
// write writes everything waiting, in order, with one write and one sync per
// file, while the lines of other threads gather for the next batch. Each
// caller returns once its line is on disk, so a crash loses at most the batch
// being written, and many threads logging at once share one sync.
class LogFileBatcher {
public:
    // Each line takes a ticket (queued_), and written_ is the highest ticket on disk. Example: A
    // queues ticket 1 and becomes the writer, while B and C queue 2 and 3 and wait. When A sets
    // written_ = 1, B writes the batch of 2 and 3 with upTo = 3. C then finds 3 <= written_ and
    // returns without writing.
    void Append(const std::string& path, std::string record) {
        std::unique_lock lock(mutex_);
        waiting_.push_back({path, std::move(record)});
        const uint64_t mine = ++queued_;
        while (written_ < mine) {
            if (writing_) {
                done_.wait(lock);
                continue;
            }
            writing_ = true;
            std::vector<Entry> batch = std::move(waiting_);
            // A moved-from vector is only valid in an unspecified state, so it is cleared before
            // new lines are pushed into it.
            waiting_.clear();
            const uint64_t upTo = queued_;
            // The lock is released during the write so other threads can keep queuing; writing_
            // stops them from starting a second writer.
            lock.unlock();
            Write(batch);
            lock.lock();
            writing_ = false;
            written_ = upTo;
            ++batches_;
            done_.notify_all();
        }
    }

    uint64_t batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    struct Entry {
        std::string path;
        std::string text;
    };

    // Consecutive lines for the same file go out as one write and one sync.
    static void Write(const std::vector<Entry>& batch) {
        for (size_t first = 0; first < batch.size();) {
            std::string text;
            size_t end = first;
            for (; end < batch.size() && batch[end].path == batch[first].path; ++end) text += batch[end].text;
            // A group whose file cannot be opened is skipped, and its callers still return.
            if (UniqueFd fd = OpenLogFile(batch[first].path)) {
                [[maybe_unused]] auto n = ::write(fd.get(), text.data(), text.size());
                ::fdatasync(fd.get());
            }
            first = end;
        }
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Entry> waiting_;
    uint64_t queued_ = 0;
    uint64_t written_ = 0;
    uint64_t batches_ = 0;
    bool writing_ = false;
};

LogFileBatcher& Batcher() {
    static LogFileBatcher batcher;
    return batcher;
}

void AppendToLogFile(const std::string& line) {
    const auto settings = CurrentSettings();
    // The fixed settings field is copied and terminated here, so a field filled to its end still
    // gives a bounded path. The file name is read again for each line.
    char path[sizeof settings->QUILO_LogFile];
    std::memcpy(path, settings->QUILO_LogFile, sizeof path);
    path[sizeof path - 1] = '\0';
    if (!*path) return;
    Batcher().Append(path, line + "\r\n");
}

void ShowHeadless(const std::string& text) {
    if (TheConsoleChannel().linkState.load() != kLinkVerified)
        PresentMessageBox(text, kProgramTitle, kMbIconError);
}

}  // namespace

std::string FormatMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return text;
}

// A newline (0x0A) becomes the four characters \x0A. Bytes from 0x80 up pass unchanged, so
// multibyte UTF-8 survives.
std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += escaped;
    }
    return out;
}

uint64_t LogFileBatches() { return Batcher().batches(); }

void SetShuttingDown(bool value) { g_shuttingDown = value; }
bool ShuttingDown() { return g_shuttingDown; }
void SetLogEcho(bool value) { g_echo = value; }
void SetLogEchoTime(bool value) { g_echoTime = value; }

void LogLine(int level, const char* format, ...) {
    // These checks run before the stamp and the formatting, so a filtered line costs no
    // formatting.
    if (g_shuttingDown || level > CurrentLogLevel() || ConsoleReleased()) return;
    if (!LogLineWanted()) return;
    std::string line = TimePrefix();
    const size_t prefixLength = line.size();
    va_list args;
    va_start(args, format);
    line += VFormat(format, args);
    va_end(args);
    if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
    // The 511-character cap above includes the time prefix. The console copy carries the
    // terminating NUL (size + 1).
    SendToConsole(kMsgLogLine, line.c_str(), line.size() + 1, false);
    AppendToLogFile(line);
    // Without the time, the echo skips exactly prefixLength characters, which are the 21 stamp
    // characters.
    if (g_echo) std::fprintf(stderr, "%s\n", line.c_str() + (g_echoTime ? 0 : prefixLength));
}

void TraceLine(const char* format, ...) {
    if (!TraceWanted()) return;
    char prefix[32];
    // Uses the kernel thread id, padded to five columns.
    std::snprintf(prefix, sizeof prefix, "Th%5d :", static_cast<int>(::syscall(SYS_gettid)));
    va_list args;
    va_start(args, format);
    std::string line = prefix + VFormat(format, args);
    va_end(args);
    if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
    WriteTrace(line);
}

void ReportError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    // The box text goes to the console without a terminating NUL, unlike a log line; the event-log
    // copy starts with a newline.
    SendToConsole(kMsgErrorBox, text.data(), text.size(), false);
    if (CurrentSettings()->QUILO_UseEventLog) WriteEventLogError(kProgramTitle, "\n" + text);
    ShowHeadless(text);
}

void ReportMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    SendToConsole(kMsgMessageBox, text.data(), text.size(), false);
    ShowHeadless(text);
}

int ShowMessageBox(void*, const char* format, const char* caption, unsigned style, ...) {
    va_list args;
    va_start(args, style);
    std::string text = VFormat(format, args);
    va_end(args);
    // The low four bits of style pick the button set. Only sets 1 to 5 pass the pressed button
    // back; any other set reports 1.
    const unsigned buttons = style & 0xF;
    int answer = PresentMessageBox(text, caption ? caption : "", style);
    return buttons >= 1 && buttons <= 5 ? answer : 1;
}

const char* LastErrorText() {
    // Uses a per-thread buffer, so the returned pointer stays valid until the same thread calls
    // again.
    thread_local std::string text;
    text = ErrorText(errno);
    return text.c_str();
}

}  // namespace quilo
