#pragma once
#include <memory>

#include "core/settings.h"
#include "tftp/transfer_driver.h"
#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Serves a decoded RRQ: lock-step, negotiated windows or the enforced window,
// with retransmission, pacing and the error simulator.
std::unique_ptr<TransferDriver> MakeFileSender(TransferRecord& record);

// The limit of retransmissions of one packet (TFTP_MaxRetransmit, at least 1).
int MaxRetransmit(const SettingsImage& settings);

}  // namespace quilo::tftp
