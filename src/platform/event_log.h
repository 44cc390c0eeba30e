#pragma once
#include <string_view>

namespace quilo {

// The system event log: syslog(3) with the given source as identity, at error
// priority. Returns false if the entry could not be handed over.
bool WriteEventLogError(std::string_view source, std::string_view text);

}  // namespace quilo
