#pragma once
#include <memory>

#include "tftp/transfer_driver.h"
#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Stores a decoded WRQ; without an OACK the transfer opens with ACK 0.
std::unique_ptr<TransferDriver> MakeFileReceiver(TransferRecord& record, bool oackSent);

}  // namespace quilo::tftp
