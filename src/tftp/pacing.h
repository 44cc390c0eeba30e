#pragma once

namespace quilo::tftp {

// True if the platform has a clock fine enough for microsecond pacing
// (TFTP_MinInterFrameDelay); the gap itself is kept by the transfer loop's timer.
bool HighResolutionCounterAvailable();

}  // namespace quilo::tftp
