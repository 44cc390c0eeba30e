#pragma once
#include <span>
#include <string>
#include <vector>

#include "core/console_frame.h"
#include "gui/console_records.h"

namespace quilo::console {

// Readable lines for one event or reply from the service; none for frames a
// reader of the event stream has no use for. Every field is bounds-checked:
// a short or garbled record yields empty fields, never a read past its end.
std::vector<std::string> FormatConsoleEvent(const ConsoleFrame& frame);
// The same for a record already decoded from a frame of the given type.
std::vector<std::string> FormatConsoleRecord(const ConsoleRecord& record, uint32_t type);
// The DHCP lease list (event 103) as a table with a heading line.
std::vector<std::string> FormatLeaseTable(std::span<const uint8_t> payload);

// Names of the service records whose bits are set in a running-services mask.
std::string RunningServiceNames(uint32_t mask);

}  // namespace quilo::console
