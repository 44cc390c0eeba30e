#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace quilo {

// The named pipe the collector forwards to: a FIFO that the reading
// application creates at <run-time directory>/QuiloSyslog. The collector only
// ever opens it, for writing, and never creates it.
std::string SyslogPipePath();

// The places a valid message goes: the log file, the pipe and the console.
// Both files are opened when the collector starts (with the start messages)
// and closed when it goes; write errors on either are ignored.
class SyslogOutputs {
public:
    SyslogOutputs(const std::string& filePath, bool forwardToPipe);
    SyslogOutputs(const SyslogOutputs&) = delete;
    SyslogOutputs& operator=(const SyslogOutputs&) = delete;

    // Validates one datagram from the sender (network order) and passes it on;
    // returns whether it was kept.
    // The file's line waits for Flush.
    bool Deliver(std::span<const uint8_t> datagram, uint32_t sender);
    // Writes the file lines of the delivered datagrams with one write and
    // one sync.
    void Flush();

    bool hasFile() const { return file_.valid(); }
    bool hasPipe() const { return pipe_.valid(); }

private:
    void OpenPipe();
    void OpenFile(const std::string& path);

    UniqueFd file_;
    UniqueFd pipe_;
    std::string fileBatch_;
};

// Thread entry of the SYSLOG record.
void SyslogCollectorThread();

}  // namespace quilo
