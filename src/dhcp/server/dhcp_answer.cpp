/*
 * Builds a server-mode answer in place over the received packet. buildDhcpAnswer clears and
 * refills sname and file, writes the cookie, then drives one AnswerWriter through the fixed
 * options, the option records and option 252, and ends with END. Every boot file name and size is
 * taken from the same architecture slot. The binlEnabled flag from AnswerEnvironmentOf decides the
 * sname text, the option 67 placeholder and option 252.
 */
#include "dhcp/server/dhcp_answer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "dhcp/server/answer_writer.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "platform/net_interfaces.h"
#include "platform/system_info.h"

namespace quilo {
namespace {

// Only a record that holds an encoded option counts, so a user's own option 7 or 13 suppresses the
// generated one.
bool HasOptionRecord(const DhcpSettings& settings, uint8_t code) {
    return std::any_of(settings.options.begin(), settings.options.end(),
                       [&](const OptionRecord& r) { return !r.encoded.Empty() && r.encoded.Code() == code; });
}

void LogMtu() { LogLine(kLogRoutine, "DHCP Err: DHCP answer is bigger than MTU; Reduce option size"); }

void WriteHeaderTexts(DhcpPacket& packet, int slot, const DhcpSettings& settings, const AnswerEnvironment& env) {
    // Both fields are zeroed first, so nothing of the request's text remains; with the file name
    // capped at 127 bytes, the last file byte stays 0.
    std::memset(&packet.buffer[bootp::kSname], 0, bootp::kSnameSize);
    std::memset(&packet.buffer[bootp::kFile], 0, bootp::kFileSize);
    if (env.binlEnabled)
        std::memcpy(&packet.buffer[bootp::kSname], env.hostName.data(), std::min(env.hostName.size(), kSnameHostMax));
    std::string_view name = settings.bootFiles.ForClient(slot).Name();
    std::memcpy(&packet.buffer[bootp::kFile], name.data(), std::min(name.size(), bootp::kFileSize - 1));
    std::memcpy(&packet.buffer[bootp::kCookie], bootp::kMagicCookie, 4);
}

void WriteFixedOptions(AnswerWriter& w, int messageType, int slot, const DhcpSettings& settings,
                       const AnswerEnvironment& env) {
    const uint8_t type = static_cast<uint8_t>(messageType);
    const uint32_t zero = 0;
    w.Option(53, &type, 1);
    // A zero placeholder written right after the 3-byte option 53, so its payload lands at 240 + 3
    // + 2 = 245, where the sender writes the real address.
    w.Option(54, &zero, 4);
    w.Option(1, &settings.mask, 4);
    if (!settings.routers.Empty()) w.Bytes(settings.routers.bytes.data(), settings.routers.size);
    if (!settings.dns.Empty()) w.Bytes(settings.dns.bytes.data(), settings.dns.size);
    if (env.logServer != 0 && !HasOptionRecord(settings, 7)) w.Option(7, &env.logServer, 4);
    // leaseTime is in minutes, and T1 and T2 divide before scaling; for 45 minutes, option 51 =
    // 2700 s, 58 = 45/2 = 22 → 1320 s, and 59 = 315/8 = 39 → 2340 s.
    const uint32_t minutes = static_cast<uint32_t>(settings.leaseTime);
    w.Long(51, minutes * 60);
    w.Long(58, minutes / 2 * 60);
    w.Long(59, minutes * 7 / 8 * 60);
    const uint32_t blocks = settings.bootFiles.ForClient(slot).size;
    if (blocks != 0 && !HasOptionRecord(settings, 13)) {
        // Big-endian block count: 300 gives the bytes 0x01 0x2C.
        uint8_t size[2] = {static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks)};
        w.Option(13, size, 2);
    }
    if (!settings.domainName.empty()) {
        size_t n = std::min<size_t>(settings.domainName.size(), 255);
        w.Option(15, settings.domainName.data(), n);
    }
}

// Option records in slot order, until the answer goes past the MTU.
void WriteOptionRecords(AnswerWriter& w, int slot, const DhcpSettings& settings, const AnswerEnvironment& env) {
    for (const OptionRecord& record : settings.options) {
        const EncodedOption& encoded = record.encoded;
        if (encoded.Empty()) continue;
        // A code-67 record with no payload stands for the per-slot name in option67; BINL answers
        // leave it out, and an undeclared slot writes nothing.
        if (encoded.Code() == 67 && encoded.PayloadLength() == 0) {
            if (env.binlEnabled) continue;
            const BootFileSlot& file = settings.option67.ForClient(slot);
            if (!file.declared) continue;
            std::string_view name = file.Name();
            // Two extra bytes hold the code and length; when the writer has no room, this record
            // and every later one are dropped.
            if (!w.Fits(2 + name.size())) return LogMtu();
            w.Option(67, name.data(), name.size());
        } else {
            if (!w.Fits(encoded.size)) return LogMtu();
            w.Bytes(encoded.bytes.data(), encoded.size);
        }
        // The record that crossed kAnswerMtuLimit stays in the answer; only the records after it
        // are left out.
        if (w.at() > kAnswerMtuLimit) return LogMtu();
    }
}

void WriteOverwrite252(AnswerWriter& w, int slot, const DhcpSettings& settings, const AnswerEnvironment& env) {
    // Written only with BINL and boot manager mode 2 or 3, and only for a declared, non-empty
    // name.
    if (!env.binlEnabled || (settings.bootManagerMode != 2 && settings.bootManagerMode != 3)) return;
    const BootFileSlot& bcd = settings.overwrite252.ForClient(slot);
    std::string_view name = bcd.Name();
    if (!bcd.declared || name.empty()) return;
    if (!w.Fits(2 + name.size())) return LogMtu();
    w.Option(252, name.data(), name.size());
    if (w.at() > kAnswerMtuLimit) LogMtu();
}

}  // namespace

std::string DhcpHostName() {
    std::string name = ComputerName();
    if (name.empty()) name = "QuiloDHCP";
    // Keeps the part before the first dot: "pc7.lan" becomes "pc7".
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

AnswerEnvironment AnswerEnvironmentOf(const SettingsImage& settings) {
    AnswerEnvironment env;
    const uint32_t mask = static_cast<uint32_t>(settings.QUILO_Services);
    env.binlEnabled = (mask & kMaskBinl) != 0;
    env.hostName = DhcpHostName();
    // A bind address that does not parse leaves 0, which keeps option 7 out of the answer.
    if (mask & kMaskSyslog) env.logServer = ParseDottedAddress(settings.SYS_LOGLocalIP).value_or(0);
    env.pingAddress = settings.DHCP_PingAddress != 0;
    return env;
}

AnswerEnvironment CurrentAnswerEnvironment() { return AnswerEnvironmentOf(*CurrentSettings()); }

size_t buildDhcpAnswer(DhcpPacket& packet, int messageType, int slot, const DhcpSettings& settings,
                       const AnswerEnvironment& environment) {
    // A slot outside 0..kArchSlotCount-1 falls back to slot 0.
    if (slot < 0 || slot >= kArchSlotCount) slot = 0;
    WriteHeaderTexts(packet, slot, settings, environment);
    AnswerWriter w(packet.buffer);
    WriteFixedOptions(w, messageType, slot, settings, environment);
    WriteOptionRecords(w, slot, settings, environment);
    WriteOverwrite252(w, slot, settings, environment);
    // With BINL a pad byte comes before END; the two zero bytes after END are counted in the
    // returned length.
    if (environment.binlEnabled) w.Byte(0);
    w.Byte(255);
    w.Byte(0);
    w.Byte(0);
    return w.at();
}

}  // namespace quilo
