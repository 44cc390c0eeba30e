/*
 * Reports on transfers once they end, and on the service when it starts. The start time is rebuilt
 * from two 32-bit statistics halves. The MD5 digest gathered during the transfer is written beside
 * the final file. The summary line combines the block count, byte count and elapsed seconds.
 * LogStartupWarnings reads the current settings only to decide which warnings to log.
 */
#include "tftp/transfer_summary.h"

#include <fcntl.h>

#include <ctime>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/confined_open.h"
#include "platform/trace_channel.h"
#include "tftp/error_simulator.h"
#include "tftp/pacing.h"

namespace quilo::tftp {

int64_t TransferStartTime(const TransferRecord& record) {
    // The high half is shifted above the low half: high 1 and low 5 give 4294967301 seconds.
    return static_cast<int64_t>(uint64_t(record.stats.Get(kStatStartHigh)) << 32 | record.stats.Get(kStatStartLow));
}

void WriteMd5File(TransferRecord& record) {
    const std::string hex = Md5Hex(record.md5.Finish());
    const std::string path = record.finalPath + ".md5";
    // Beside a file under the root, the digest is opened beneath it too: a
    // link planted under the ".md5" name must not make the service truncate a
    // file elsewhere.
    const std::string root = WorkingDirectory();
    // This is a plain prefix test: with root "/srv" and path "/srv/a.bin.md5", the file is opened
    // beneath "/srv" as "/a.bin.md5"; any other path is opened directly, refusing a final link.
    const bool below = !root.empty() && path.compare(0, root.size(), root) == 0;
    UniqueFd out = below ? OpenRegularBeneath(root, path.substr(root.size()), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK)
                         : UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    // A failed open or a short write ends quietly, without the detail log line.
    if (!out) return;
    if (::write(out.get(), hex.data(), hex.size()) != static_cast<ssize_t>(hex.size())) return;
    LogLine(kLogDetail, "TFTP Inf: MD5 written into <%s>", path.c_str());
}

void LogTransferSummary(TransferRecord& record) {
    const bool isRead = record.opcode == kRrq;
    // A read counts one block fewer than windowStart (windowStart 10 reports 9 blocks); a write
    // reports windowStart as it is.
    const uint32_t blocks = isRead ? record.windowStart - 1 : record.windowStart;
    const int64_t seconds = static_cast<int64_t>(::time(nullptr)) - TransferStartTime(record);
    LogLine(kLogDetail, "TFTP Inf: <%s>: %s blks=%d blkSz=%d, Total %d bytes in %ds, err recovery=%d ",
            record.requestedName.c_str(), isRead ? "sent" : "rcvd", static_cast<int>(blocks),
            static_cast<int>(record.blockSize), static_cast<int>(record.stats.Get(kStatBytes)),
            static_cast<int>(seconds), static_cast<int>(record.stats.Get(kStatRecoveries)));
    if (record.settings->TFTP_Beep && seconds > 30) WriteTrace("\a");
}

void LogStartupWarnings() {
    const auto settings = CurrentSettings();
    if (settings->TFTP_EnforceWindowsize > 1)
        LogLine(kLogEvent, "TFTP Warn: Enforcing Windowed TFTP; window-size %d blocks", settings->TFTP_EnforceWindowsize);
    if (CurrentErrorSimulatorPlan(*settings).on())
        LogLine(kLogEvent, "TFTP Warn: The Error Simulation engine is ON; %.200s", settings->TFTP_ErrorSimulator);
    if (!HighResolutionCounterAvailable()) LogLine(kLogEvent, "TFTP Warn: Hardware does not support uSleep API");
}

}  // namespace quilo::tftp
