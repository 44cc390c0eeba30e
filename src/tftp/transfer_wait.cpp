/*
 * Reads the peer's datagrams without blocking, times the wait for the next one from the retry
 * count, and places 16-bit wire block numbers below a 32-bit reference.
 */
#include "tftp/transfer_wait.h"

#include <sys/socket.h>

#include <cerrno>

#include "tftp/request_decoder.h"
#include "tftp/pacing.h"

namespace quilo::tftp {

int WaitSeconds(int timeoutSeconds, int retries) {
    // Rounded up: a 5-second time-out gives 2 seconds first, then 3, then 5.
    if (retries == 0) return (timeoutSeconds + 3) / 4;
    if (retries == 1) return (timeoutSeconds + 1) / 2;
    return timeoutSeconds;
}

uint32_t BlockAtOrBelow(uint32_t reference, uint16_t wireBlock) {
    const uint32_t back = (reference - wireBlock) & 0xFFFF;
    // With reference 70000 and wire 4460, back is 4, giving 69996; when back exceeds the
    // reference, as with reference 3 and wire 10, the reference itself is returned.
    return back > reference ? reference : reference - back;
}

PeerWait::Outcome PeerWait::Take(TransferRecord& record, int retries, uint8_t* buffer, size_t size, size_t& length) {
    for (;;) {
        const ssize_t n = ::recv(record.socket.get(), buffer, size, MSG_DONTWAIT);
        if (n >= 0) {
            waiting_ = false;
            length = static_cast<size_t>(n);
            return kPacket;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        waiting_ = false;
        FileError(record, kErrUndefined, "recv");
        return kFailed;
    }
    // The deadline is set once per wait, so repeated empty looks do not push it back.
    if (!waiting_) {
        waiting_ = true;
        deadline_ = MonotonicNs() + int64_t(WaitSeconds(record.timeoutSeconds, retries)) * 1'000'000'000;
    }
    return kEmpty;
}

}  // namespace quilo::tftp
