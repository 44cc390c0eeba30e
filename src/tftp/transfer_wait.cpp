#include "tftp/transfer_wait.h"

#include <poll.h>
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
    const int timeoutMs = WaitSeconds(record.timeoutSeconds, retries) * 1000;
    for (;;) {
        if (record.abortRequested) return {WaitOutcome::Aborted};
        // Most waits find the answer already there; trying first saves a poll.
        ssize_t n = ::recv(sock, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return {WaitOutcome::Packet, static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            FileError(record, kErrUndefined, "recv");
            return {WaitOutcome::Failed};
        }
        pollfd items[2] = {{sock, POLLIN, 0}, {record.abortEvent.fd(), POLLIN, 0}};
        int ready = ::poll(items, 2, timeoutMs);
        if (ready == 0) return {WaitOutcome::Timeout};
        if (ready < 0) {
            if (errno == EINTR) continue;
            FileError(record, kErrUndefined, "select");
            return {WaitOutcome::Timeout};
        }
        if (items[1].revents) return {WaitOutcome::Aborted};
    }
}

}  // namespace quilo::tftp
