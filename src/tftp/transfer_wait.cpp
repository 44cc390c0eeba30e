#include "tftp/transfer_wait.h"

#include <sys/socket.h>

#include <cerrno>

#include "tftp/request_decoder.h"

namespace quilo::tftp {

int WaitSeconds(int timeoutSeconds, int retries) {
    if (retries == 0) return (timeoutSeconds + 3) / 4;
    if (retries == 1) return (timeoutSeconds + 1) / 2;
    return timeoutSeconds;
}

uint32_t BlockAtOrBelow(uint32_t reference, uint16_t wireBlock) {
    const uint32_t back = (reference - wireBlock) & 0xFFFF;
    return back > reference ? reference : reference - back;
}

WaitResult WaitForPacket(TransferRecord& record, int retries, uint8_t* buffer, size_t size) {
    const int sock = record.socket.get();
    const int seconds = WaitSeconds(record.timeoutSeconds, retries);
    // One blocking receive per packet is the cheapest wait; the socket's
    // receive time-out carries the schedule, and an abort shuts the socket's
    // receiving side down, which wakes the receive.
    if (seconds != record.receiveTimeoutSet) {
        timeval limit{seconds, 0};
        if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            FileError(record, kErrUndefined, "select");
            return {WaitOutcome::Timeout};
        }
        record.receiveTimeoutSet = seconds;
    }
    for (;;) {
        if (record.abortRequested) return {WaitOutcome::Aborted};
        ssize_t n = ::recv(sock, buffer, size, 0);
        if (record.abortRequested) return {WaitOutcome::Aborted};
        if (n >= 0) return {WaitOutcome::Packet, static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {WaitOutcome::Timeout};
        FileError(record, kErrUndefined, "recv");
        return {WaitOutcome::Failed};
    }
}

}  // namespace quilo::tftp
