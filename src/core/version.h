#pragma once

namespace quilo {

// The program's title, used as message caption and event source.
inline constexpr const char* kProgramTitle = "Quilo Zirezizov v3.0.0";

}  // namespace quilo
