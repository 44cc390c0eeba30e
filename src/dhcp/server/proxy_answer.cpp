/*
 * Builds proxyDHCP OFFER and ACK answers in place over the request buffer. ProxyEnvironmentOf
 * gathers the service mask bits, the host name and the bound addresses from a settings snapshot.
 * Each builder writes the BOOTP header, then its options and end bytes through one AnswerWriter,
 * and returns the writer's position as the length. Option writing stops, with a log line, at the
 * first record that does not fit or that takes the answer past kAnswerMtuLimit.
 */
#include "dhcp/server/proxy_answer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/answer_writer.h"
#include "dhcp/server/dhcp_answer.h"
#include "dhcp/server/local_adapters.h"
#include "platform/net_interfaces.h"
#include "platform/system_info.h"

namespace quilo {
namespace {

constexpr std::string_view kPxeClass = "PXEClient";
constexpr uint8_t kOffer = 2, kAck = 5;

void LogMtu() { LogLine(kLogRoutine, "PDHCP Err: PDHCP answer is bigger than MTU; Reduce option size"); }

// Zeroes the whole field first so that it stays terminated; the copy is capped at max and at one
// byte less than the field size.
void PutText(DhcpPacket& packet, size_t offset, size_t size, std::string_view text, size_t max) {
    std::memset(&packet.buffer[offset], 0, size);
    std::memcpy(&packet.buffer[offset], text.data(), std::min({text.size(), max, size - 1}));
}

void WriteHeader(DhcpPacket& packet, std::string_view file, uint32_t siaddr, const ProxyEnvironment& env) {
    packet.buffer[bootp::kOp] = 2;
    PutText(packet, bootp::kSname, bootp::kSnameSize, env.hostName, kSnameHostMax);
    PutText(packet, bootp::kFile, bootp::kFileSize, file, bootp::kFileSize - 1);
    // Both addresses are zeroed whatever the request carried.
    packet.SetAddress(bootp::kCiaddr, 0);
    packet.SetAddress(bootp::kYiaddr, 0);
    packet.SetAddress(bootp::kSiaddr, siaddr);
    std::memcpy(&packet.buffer[bootp::kCookie], bootp::kMagicCookie, 4);
}

void WriteLeadingOptions(AnswerWriter& w, uint8_t type, uint32_t serverIdentifier) {
    w.Option(53, &type, 1);
    w.Option(54, &serverIdentifier, 4);
    w.Option(60, kPxeClass.data(), kPxeClass.size());
}

// The option records in slot order; an option-67 record is skipped in the
// OFFER and carries the client's slot name in the ACK.
void WriteOptionRecords(AnswerWriter& w, int slot, const DhcpSettings& settings, bool ack) {
    for (const OptionRecord& record : settings.options) {
        const EncodedOption& encoded = record.encoded;
        if (encoded.Empty()) continue;
        // An option-67 record with no payload is replaced by this slot's name from option67, and
        // only in the ACK; a record with a payload is copied as stored, also only in the ACK.
        if (encoded.Code() == 67 && encoded.PayloadLength() == 0) {
            if (!ack) continue;
            std::string_view name = settings.option67.ForClient(slot).Name();
            if (name.empty()) continue;
            // Fits is checked before writing, so a record that does not fit is left out and ends
            // option writing; a record that fits but passes kAnswerMtuLimit stays in as the last
            // one.
            if (!w.Fits(2 + name.size())) return LogMtu();
            w.Option(67, name.data(), name.size());
        } else {
            if (!ack && encoded.Code() == 67) continue;
            if (!w.Fits(encoded.size)) return LogMtu();
            w.Bytes(encoded.bytes.data(), encoded.size);
        }
        if (w.at() > kAnswerMtuLimit) return LogMtu();
    }
}

void WriteOverwrite252(AnswerWriter& w, int slot, const DhcpSettings& settings, const ProxyEnvironment& env) {
    // Option 252 is written only with BINL enabled, with boot manager mode 2 or 3, and with a
    // non-empty name for this slot.
    if (!env.binlEnabled || (settings.bootManagerMode != 2 && settings.bootManagerMode != 3)) return;
    std::string_view name = settings.overwrite252.ForClient(slot).Name();
    if (name.empty()) return;
    if (!w.Fits(2 + name.size())) return LogMtu();
    w.Option(252, name.data(), name.size());
    if (w.at() > kAnswerMtuLimit) LogMtu();
}

size_t Finish(AnswerWriter& w, const ProxyEnvironment& env) {
    // With BINL, a pad byte comes before the end option; the two zero bytes after it count in the
    // returned length.
    if (env.binlEnabled) w.Byte(0);
    w.Byte(255);
    w.Byte(0);
    w.Byte(0);
    return w.at();
}

// A slot outside the range becomes slot 0.
int ValidSlot(int slot) { return slot < 0 || slot >= kArchSlotCount ? 0 : slot; }

// An empty setting, or one that does not parse, gives 0.
uint32_t ParsedSetting(const char* text) { return text[0] ? ParseDottedAddress(text).value_or(0) : 0; }

}  // namespace

ProxyEnvironment ProxyEnvironmentOf(const SettingsImage& settings) {
    ProxyEnvironment env;
    const uint32_t mask = static_cast<uint32_t>(settings.QUILO_Services);
    env.binlEnabled = (mask & kMaskBinl) != 0;
    env.hostName = ComputerName();
    // Only the first label of the host name is kept; for example, pxe.lan becomes pxe.
    if (auto dot = env.hostName.find('.'); dot != std::string::npos) env.hostName.resize(dot);
    env.dhcpLocalIp = ParsedSetting(settings.DHCP_LocalIP);
    env.tftpEnabled = (mask & kMaskTftp) != 0;
    env.tftpLocalIp = ParsedSetting(settings.TFTP_LocalIP);
    env.selectServer = selectServerAddress;
    env.proxyEnabled = (mask & kMaskPdhcp) != 0;
    return env;
}

ProxyEnvironment CurrentProxyEnvironment() { return ProxyEnvironmentOf(*CurrentSettings()); }

size_t buildProxyOffer(DhcpPacket& packet, int slot, const DhcpSettings& settings,
                       const ProxyEnvironment& environment) {
    slot = ValidSlot(slot);
    // siaddr and option 54 are filled by the DHCP thread when it sends.
    WriteHeader(packet, "", 0, environment);
    AnswerWriter w(packet.buffer);
    WriteLeadingOptions(w, kOffer, 0);
    WriteOptionRecords(w, slot, settings, false);
    return Finish(w, environment);
}

size_t buildProxyAck(DhcpPacket& packet, int slot, const DhcpSettings& settings,
                     const ProxyEnvironment& environment) {
    slot = ValidSlot(slot);
    const uint32_t ciaddr = packet.Address(bootp::kCiaddr);
    uint32_t server = environment.dhcpLocalIp;
    // The server identifier comes from DHCP_LocalIP when it is set, else from the interface whose
    // subnet holds ciaddr; a 0 is still written, after a log line.
    if (server == 0 && environment.selectServer) server = environment.selectServer(ciaddr);
    if (server == 0)
        LogLine(kLogEvent, "PDHCP Err: Unable to define \"DHCP Server Identifier\"; try binding the service");

    uint32_t siaddr = 0;
    // A fixed next server wins; in automatic mode siaddr becomes the TFTP address, or else the
    // server identifier, but only while TFTP is enabled; otherwise it stays 0.
    if (!settings.nextServerAutomatic) {
        siaddr = settings.nextServer;
    } else if (environment.tftpEnabled) {
        siaddr = environment.tftpLocalIp != 0 ? environment.tftpLocalIp : server;
        if (siaddr == 0) LogLine(kLogEvent, "PDHCP Err: Unable to define \"siaddr\"; try binding the service");
    }

    // The header is written after the server is chosen because WriteHeader zeroes ciaddr, which
    // the selection reads.
    WriteHeader(packet, settings.bootFiles.ForClient(slot).Name(), siaddr, environment);
    AnswerWriter w(packet.buffer);
    WriteLeadingOptions(w, kAck, server);
    WriteOptionRecords(w, slot, settings, true);
    WriteOverwrite252(w, slot, settings, environment);
    return Finish(w, environment);
}

}  // namespace quilo
