// Request datagrams as a client may send them: split into strings, then the
// options negotiated under a few settings.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/settings.h"
#include "tftp/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Defaults are applied once per process and logging is switched off by setting LogLevel to -1.
    static bool initialised = [] {
        quilo::ApplyDefaultSettings();
        quilo::UpdateSettings([&](quilo::SettingsImage& s) { s.LogLevel = -1; });
        return true;
    }();
    (void)initialised;
    auto request = quilo::tftp::ParseRequest(std::span<const uint8_t>(data, size));
    quilo::tftp::NegotiationInput input;
    input.limits = quilo::tftp::NegotiationLimitsOf(*quilo::CurrentSettings());
    // Bit 0 of the first byte sets tsizeOnly, and bit 0 of the second byte sets portOption, so one
    // input also picks its negotiation settings.
    input.limits.tsizeOnly = size > 0 && (data[0] & 1);
    input.limits.portOption = size > 1 && (data[1] & 1);
    input.isRead = request.opcode == 1;
    // The file size grows with the input, so 12 bytes give 12000 and tsize answers vary.
    input.fileSize = size * 1000;
    input.transferPort = 40000;
    auto result = quilo::tftp::NegotiateOptions(request.options, input);
    // Whatever options arrive, the block size must stay within 8 to 16384 and a window within 64
    // blocks.
    if (result.blockSize < 8 || result.blockSize > 16384) __builtin_trap();
    if (result.windowed && result.windowMinusOne >= 64) __builtin_trap();
    if (result.accepted > 0 && result.oack.size() < 4) __builtin_trap();
    return 0;
}
