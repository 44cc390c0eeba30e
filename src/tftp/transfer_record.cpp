/*
 * Socket helpers called from the loop thread and from others; socketMutex keeps sending ERROR and
 * shutting down from overlapping the close.
 */
#include "tftp/transfer_record.h"

#include <sys/socket.h>

namespace quilo::tftp {

int SendTftpError(TransferRecord& record, int code) {
    std::lock_guard lock(record.socketMutex);
    if (!record.socket) return 0;
    std::vector<uint8_t> packet = BuildErrorPacket(code);
    ssize_t sent = ::send(record.socket.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(packet.size()) ? 0 : -1;
}

void CloseTransfer(TransferRecord& record) {
    {
        std::lock_guard lock(record.socketMutex);
        record.socket.reset();
    }
    record.file.reset();
}

void RequestAbort(TransferRecord& record) {
    // The flag is set before the shutdown, so the loop woken by the shutdown already sees it.
    record.abortRequested = true;
    std::lock_guard lock(record.socketMutex);
    // Shutting down the read side wakes the loop's epoll on this socket.
    if (record.socket) ::shutdown(record.socket.get(), SHUT_RD);
}

}  // namespace quilo::tftp
