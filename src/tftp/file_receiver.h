#pragma once
#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Stores a decoded WRQ; without an OACK the transfer opens with ACK 0.
bool ReceiveFile(TransferRecord& record, bool oackSent);

}  // namespace quilo::tftp
