#pragma once
#include <string>
#include <vector>

#include "core/settings.h"

namespace quilo {

// What the console may store. Every value of `image` outside its key's range
// (ports 1 to 65535, TFTP_SecurityLevel 0 to 3, TFTP_Timeout 1 to 255, port
// pairs low to high, dotted addresses, LogLevel 0 to 15, ...) is put back to
// its value in `current`, so that a refused value changes nothing. Returns
// one line per refusal naming the key, the value and the range, such as
// "TFTP_Port=0 refused: 1 to 65535".
std::vector<std::string> RefuseOutOfRangeSettings(SettingsImage& image, const SettingsImage& current);

}  // namespace quilo
