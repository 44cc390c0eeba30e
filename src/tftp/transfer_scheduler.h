#pragma once
#include <cstddef>
#include <cstdint>

#include "tftp/transfer_record.h"

namespace quilo::tftp {

// At most this many transfer records, busy or waiting to be reaped.
inline constexpr size_t kMaxTransferRecords = 1000;

// Entry of the TFTP service record: serves requests on the socket the starter
// bound, one worker per transfer, until the service stops.
void TftpListenerThread();

// Accepts one datagram from the listening socket into a new record and starts
// its worker.
void AcceptRequest(int listeningSocket);

// One transfer on its own socket, connected to the client.
void TftpWorkerThread(const TransferRecordPtr& record);

// Binds a transfer socket to a port of the range (0 lets the system choose);
// 0 on success, -1 with errno set.
int BindTransferPort(int sock, int lowest, int highest);

// Console command 200: sends ERROR 99 to the transfer's client, marks it
// cancelled and stops its worker. Unknown numbers are ignored.
bool CancelTransfer(uint32_t transferNumber);

// Message 102: the statistics of the running transfers.
void PostTransferStatistics();

// Records in the transfer list (tests and diagnostics).
size_t TransferRecordCount();

}  // namespace quilo::tftp
