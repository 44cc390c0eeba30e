#include "udpserv/syslog_collector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"
#include "platform/system_info.h"
#include "udpserv/syslog_message.h"

namespace quilo {
namespace {

constexpr int kPollMs = 1000;
// Datagrams taken into one batch at most, so that the file keeps up even
// when the flood never pauses.
constexpr int kMaxBatch = 1024;

// A write to a pipe whose reader has gone raises SIGPIPE at the writing
// thread; the collector blocks it and takes the pending signal, so a departed
// reader is an ignored write error and not the end of the process.
void WriteIgnoringErrors(int fd, const std::string& bytes) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EPIPE) {
        const timespec noWait{};
        ::sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::string LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return FixedFormTime(local);
}

}  // namespace

std::string SyslogPipePath() { return RuntimeDirectory() + "/QuiloSyslog"; }

SyslogOutputs::SyslogOutputs(const std::string& filePath, bool forwardToPipe) {
    if (forwardToPipe) OpenPipe();
    if (!filePath.empty()) OpenFile(filePath);
}

void SyslogOutputs::OpenPipe() {
    // Without a reader a FIFO refuses a non-blocking writer (ENXIO), which is
    // the pipe "not created yet" case; anything but a FIFO is not our pipe.
    UniqueFd pipe(::open(SyslogPipePath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (pipe && ::fstat(pipe.get(), &info) == 0 && S_ISFIFO(info.st_mode)) pipe_ = std::move(pipe);
    if (pipe_)
        LogLine(kLogError, "SYSLOG Inf: Named pipe QuiloSyslog created succesfully");
    else
        LogLine(kLogError, "SYSLOG Err: Error creating named pipe QuiloSyslog");
}

void SyslogOutputs::OpenFile(const std::string& path) {
    file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
    if (!file_) LogLine(kLogError, "SYSLOG Err: Error opening/creating %s", path.c_str());
}

bool SyslogOutputs::Deliver(std::span<const uint8_t> datagram, uint32_t sender) {
    if (!IsSyslogDatagram(datagram)) return false;
    const std::string text = SyslogText(datagram);
    if (file_) fileBatch_ += SyslogFileLine(LocalTimeNow(), text);
    if (pipe_) WriteIgnoringErrors(pipe_.get(), text);
    const auto event = SyslogConsoleEvent(DottedAddress(sender), text);
    SendToConsole(kMsgSyslog, event.data(), event.size(), false);
    return true;
}

void SyslogOutputs::Flush() {
    if (fileBatch_.empty()) return;
    WriteIgnoringErrors(file_.get(), fileBatch_);
    ::fdatasync(file_.get());
    fileBatch_.clear();
}

void SyslogCollectorThread() {
    auto socket = ServiceSocket(kSyslog);
    {
        const auto settings = CurrentSettings();
        const std::string filePath(settings->SYSLOG_SaveLogToFile,
                                   ::strnlen(settings->SYSLOG_SaveLogToFile, sizeof settings->SYSLOG_SaveLogToFile));
        SyslogOutputs outputs(filePath, settings->SYSLOG_ForwardLogToPipe != 0);
        uint8_t buffer[kSyslogReceiveBuffer];
        while (ServiceRunning(kSyslog)) {
            if (!socket || !socket->valid()) {
                SleepMs(100);
                continue;
            }
            const int ready = WaitForAny({Waitable::Readable(socket->get())}, kPollMs);
            if (ready == kWaitFailed) SleepMs(100);
            if (ready != 0 || !ServiceRunning(kSyslog)) continue;
            // Everything waiting is one batch: one write and one sync for the
            // file, so that a flood does not outrun the disk and overflow the
            // receive buffer. The batch is on disk before the next is taken.
            for (int taken = 0; taken < kMaxBatch; ++taken) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t received = ::recvfrom(socket->get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (received < 0 && errno != EINTR) break;
                if (received <= 0) continue;
                outputs.Deliver(std::span<const uint8_t>(buffer, static_cast<size_t>(received)),
                                from.sin_addr.s_addr);
            }
            outputs.Flush();
        }
    }
    socket.reset();
    TraceLine("Thread Inf: SYSLOG thread ends here\n");
}

}  // namespace quilo
