#pragma once
#include <functional>
#include <string_view>

namespace quilo {

// The developer trace channel. Lines go to the file named by QUILO_TRACE when
// it is set ("-" means standard error, "off" nothing), else nowhere.
void WriteTrace(std::string_view line);

// Tests capture traces here; an empty function restores the default channel.
void SetTraceSink(std::function<void(std::string_view)> sink);

// Whether a trace line would be kept anywhere: callers on a hot path skip
// building a line nobody reads.
bool TraceWanted();

}  // namespace quilo
