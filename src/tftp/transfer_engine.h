#pragma once
#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Serves a decoded RRQ: lock-step, negotiated windows or the enforced window,
// with retransmission, pacing and the error simulator. True on success.
bool SendFile(TransferRecord& record);

// Stores a decoded WRQ; without an OACK the transfer opens with ACK 0.
bool ReceiveFile(TransferRecord& record, bool oackSent);

// The limit of retransmissions of one packet (TFTP_MaxRetransmit, at least 1).
int MaxRetransmit(const SettingsImage& settings);

}  // namespace quilo::tftp
