#pragma once
#include <cstddef>
#include <cstdint>

#include "tftp/transfer_record.h"

namespace quilo::tftp {

// At most this many transfer records, busy or waiting to be reaped.
inline constexpr size_t kMaxTransferRecords = 1000;

class TransferLoops;

// Entry of the TFTP service record: takes the requests on the socket the
// starter bound and hands each transfer to one of a few loop threads, until
// the service stops.
void TftpListenerThread();

// Takes one queued datagram from the listening socket into a new record and
// hands it to a loop. False when none was queued.
bool AcceptRequest(int listeningSocket, TransferLoops& loops);

// Binds a transfer socket to a port of the range (0 lets the system choose);
// 0 on success, -1 with errno set.
int BindTransferPort(int sock, int lowest, int highest);

// Console command 200: sends ERROR 99 to the transfer's client, marks it
// cancelled and ends the transfer. False when no running transfer has it.
bool CancelTransfer(uint32_t transferNumber);

// Message 102: the statistics of the running transfers.
void PostTransferStatistics();

// Records in the transfer list (tests and diagnostics).
size_t TransferRecordCount();

}  // namespace quilo::tftp
