#pragma once

namespace quilo::binl {

// Thread entry of the BINL service: waits for the other services to come up,
// runs one preparation cycle, then idles until the service is stopped and
// releases what the cycle holds.
void BinlThread();

// Time the thread gives the other services before it prepares (tests
// shorten it).
void SetBinlStartDelay(int milliseconds);

}  // namespace quilo::binl
