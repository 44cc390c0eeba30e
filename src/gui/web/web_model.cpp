/*
 * Keeps the web page's view of the service in one WebModel guarded by one mutex: the link thread
 * feeds it link states, snapshots, seeded log lines and decoded records through Apply, and the
 * HTTP side reads it with State and EventsAfter. Each change goes through Emit, which numbers it,
 * frames it as a server-sent event, hands it to the sink and appends it to a bounded history ring.
 * A page that reconnects can thus replay what it missed, or fetch State again once the ring has
 * moved past its id. Emit, AddLogLine and TouchClient expect the caller to hold mutex_.
 */
#include "gui/web/web_model.h"

#include <algorithm>
#include <cctype>

#include "core/console_messages.h"
#include "core/service_table.h"
#include "core/version.h"
#include "gui/console_events.h"
#include "platform/event.h"

namespace quilo::web {
namespace {

// Merges several lambdas into one callable so std::visit picks the handler by record type.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overload(F...) -> Overload<F...>;

// The time prefix the service puts before every log line.
std::string_view StripTimePrefix(std::string_view line) {
    // A prefix counts only when "] " closes within the first 24 characters; for "[01/02
    // 03:04:05.678] DHCP offer" the bracket closes at 19 and "DHCP offer" remains.
    if (line.starts_with('[')) {
        const size_t close = line.find("] ");
        if (close != std::string_view::npos && close < 24) return line.substr(close + 2);
    }
    return line;
}

}  // namespace

std::string DumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::vector<std::string>& LogViewNames() {
    static const std::vector<std::string> names = {"TFTP", "DHCP", "PDHCP", "BINL", "HTTP", "FTP",
                                                   "NFS",  "DNS",  "SNTP",  "SYSLOG", "Quilo", "All"};
    return names;
}

std::string LogViewFor(std::string_view line) {
    const std::string_view message = StripTimePrefix(line);
    // The view name is the run of letters and digits that opens the message, compared
    // case-sensitively: "DHCP offer" gives "DHCP", while "DHCPX ..." or "dhcp ..." fall back to
    // "Quilo".
    size_t length = 0;
    while (length < message.size() && std::isalnum(static_cast<unsigned char>(message[length]))) ++length;
    const std::string_view word = message.substr(0, length);
    // The same names as LogViewNames without "Quilo" and "All", which are the fallback and the
    // aggregate view.
    static const std::vector<std::string> services = {"TFTP", "DHCP", "PDHCP", "BINL", "HTTP",
                                                      "FTP",  "NFS",  "DNS",   "SNTP", "SYSLOG"};
    for (const auto& name : services)
        if (word == name) return name;
    return "Quilo";
}

std::string SseFrame(uint64_t id, std::string_view data) {
    std::string frame = "id: " + std::to_string(id) + "\n";
    frame += "data: ";
    // A CR LF pair counts as one break: "a\r\nb" with id 7 becomes "id: 7\ndata: a\ndata: b\n\n".
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
            frame += "\ndata: ";
        } else {
            frame += c;
        }
    }
    frame += "\n\n";
    return frame;
}

std::string SseNamedEvent(std::string_view name, std::string_view data) {
    // The data goes out unsplit on one data line with no id, and nothing here touches the model's
    // history ring.
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

const char* LinkStateName(LinkState state) {
    switch (state) {
        case LinkState::Connecting: return "connecting";
        case LinkState::Verified: return "verified";
        case LinkState::BadKey: return "bad-key";
        case LinkState::VersionMismatch: return "version-mismatch";
        case LinkState::UserRefused: return "user-refused";
    }
    // Reached only for a value outside the listed enumerators.
    return "connecting";
}

void WebModel::SetSink(Sink* sink) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
}

// Runs under mutex_, which every caller holds. The id goes into both the JSON and the frame so the
// page can resume from it, and the ring drops its oldest frames beyond kHistoryEvents.
uint64_t WebModel::Emit(Json event) {
    event["id"] = ++seq_;
    std::string frame = SseFrame(seq_, DumpJson(event));
    if (sink_) sink_->Publish(seq_, frame);
    history_.emplace_back(seq_, std::move(frame));
    while (history_.size() > kHistoryEvents) history_.pop_front();
    return seq_;
}

void WebModel::SetLinkState(LinkState state, uint16_t port) {
    std::lock_guard lock(mutex_);
    // Repeating the same state and port emits nothing, so a connect that keeps failing with one
    // status does not flood the history.
    if (state == link_ && port == port_) return;
    link_ = state;
    port_ = port;
    // Transfers cannot outlive the link: a restarted service numbers afresh.
    if (state != LinkState::Verified) transfers_.clear();
    Emit({{"t", "link"}, {"state", LinkStateName(state)}, {"port", port}});
}

void WebModel::SetSnapshot(uint32_t enabledServices, uint32_t runningServices) {
    std::lock_guard lock(mutex_);
    enabled_ = enabledServices;
    running_ = runningServices;
    Emit({{"t", "services"}, {"enabled", enabled_}, {"running", running_}});
}

void WebModel::AddLogLine(const std::string& view, const std::string& text) {
    // A line counts as an error when it contains "Err:" anywhere.
    const bool error = text.find("Err:") != std::string::npos;
    const uint64_t seq = Emit({{"t", "log"}, {"view", view}, {"text", text}, {"err", error}});
    // Each line is stored in its own view and in "All", both trimmed to kLinesPerView, and keeps
    // its event's sequence number so stored rows match stream events.
    for (const std::string& name : {view, std::string("All")}) {
        auto& rows = logs_[name];
        rows.push_back({seq, text, error});
        while (rows.size() > kLinesPerView) rows.pop_front();
    }
}

void WebModel::SeedLogLines(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    // Each line is routed by LogViewFor and emitted like a live line, so seeded lines also enter
    // the history ring.
    for (const auto& line : lines) AddLogLine(LogViewFor(line), line);
}

bool WebModel::DismissNotice(uint64_t id) {
    std::lock_guard lock(mutex_);
    // Notices are matched by their own counter, not by event id; an unknown id returns false and
    // emits nothing.
    auto it = std::find_if(notices_.begin(), notices_.end(), [id](const Json& n) { return n["notice"] == id; });
    if (it == notices_.end()) return false;
    notices_.erase(it);
    Emit({{"t", "notice-dismissed"}, {"notice", id}});
    return true;
}

void WebModel::TouchClient(const std::string& address, const std::string& hardware, const std::string& stage,
                           const std::string& bootFile) {
    if (address.empty() || address == "0.0.0.0") return;
    auto it = clients_.find(address);
    if (it == clients_.end()) {
        // At kBootClients entries the least recently seen client is evicted to make room.
        if (clients_.size() >= kBootClients) {
            auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
                return a.second.lastSeenMs < b.second.lastSeenMs;
            });
            clients_.erase(oldest);
        }
        it = clients_.emplace(address, Client{address, {}, {}, {}, 0}).first;
    }
    Client& client = it->second;
    // An empty hardware address or boot file keeps what earlier records gave, while the stage
    // always takes the latest value.
    if (!hardware.empty()) client.hardware = hardware;
    if (!bootFile.empty()) client.bootFile = bootFile;
    client.stage = stage;
    client.lastSeenMs = MonotonicMs();
    Emit({{"t", "client"}, {"client", ClientJson(client)}});
}

Json WebModel::ClientJson(const Client& client) const {
    // idleMs is computed at call time, so the same client shows a growing value in later states.
    return {{"address", client.address}, {"hardware", client.hardware}, {"bootFile", client.bootFile},
            {"stage", client.stage}, {"idleMs", MonotonicMs() - client.lastSeenMs}};
}

Json WebModel::TransferJson(const Transfer& t) const {
    // A running transfer measures elapsed time up to now, while an ended one stops at endedMs. The
    // state passed is 0 while running, so only an ended transfer reports its final state.
    const int64_t elapsed = (t.ended ? t.endedMs : MonotonicMs()) - t.startedMs;
    return {{"number", t.start.number},
            {"direction", t.start.write ? "write" : "read"},
            {"peer", t.start.peer},
            {"port", t.start.port},
            {"file", t.start.file},
            {"bytes", t.now.bytes},
            {"size", t.now.fileSize},
            {"recoveries", t.now.recoveries},
            {"elapsedMs", elapsed},
            {"state", console::TransferStateName(t.ended ? t.now.state : 0)}};
}

void WebModel::Apply(const console::ConsoleRecord& record, uint32_t type) {
    using namespace console;
    std::lock_guard lock(mutex_);
    std::visit(
        Overload{
            [&](const LogLineRecord& r) { AddLogLine(LogViewFor(r.text), r.text); },
            [&](const NoticeRecord& r) {
                Json notice = {{"notice", ++noticeSeq_}, {"caption", kProgramTitle}, {"text", r.text},
                               {"error", r.error}};
                notices_.push_back(notice);
                while (notices_.size() > kNoticesKept) notices_.pop_front();
                Emit({{"t", "notice"}, {"notice", notice}});
            },
            [&](const TransferStartRecord& r) {
                // operator[] creates the entry or overwrites one with the same number, so a reused
                // number starts over.
                Transfer& t = transfers_[r.number];
                t = Transfer{r, r.stats, MonotonicMs(), 0, false};
                Emit({{"t", "transfer"}, {"transfer", TransferJson(t)}});
                // The first formatted line of the record is logged under TFTP.
                AddLogLine("TFTP", FormatConsoleRecord(record, type).front());
                TouchClient(r.peer, {}, "TFTP " + r.file, r.file);
            },
            [&](const TransferEndRecord& r) {
                auto it = transfers_.find(r.number);
                // An end for a transfer that is not tracked, for example one cleared when the link
                // dropped, is ignored.
                if (it == transfers_.end()) return;
                Transfer t = std::move(it->second);
                transfers_.erase(it);
                t.now = r.stats;
                t.ended = true;
                t.endedMs = MonotonicMs();
                Emit({{"t", "transfer"}, {"transfer", TransferJson(t)}});
                // A file size of 0 counts as 100%; 512 of 2048 bytes gives 25.
                const unsigned percent = t.now.fileSize ? 100.0 * t.now.bytes / t.now.fileSize : 100;
                TouchClient(t.start.peer, {}, "TFTP " + t.start.file + " " + std::to_string(percent) + "%");
                // Finished transfers move to a ring of kFinishedTransfers, oldest dropped first.
                finished_.push_back(std::move(t));
                while (finished_.size() > kFinishedTransfers) finished_.pop_front();
            },
            [&](const TransferProgressRecord& r) {
                Json list = Json::array();
                for (const auto& [number, stats] : r.transfers) {
                    auto it = transfers_.find(number);
                    // Progress for unknown numbers is skipped, and an event goes out only if some
                    // transfer matched.
                    if (it == transfers_.end()) continue;
                    it->second.now = stats;
                    list.push_back(TransferJson(it->second));
                }
                if (!list.empty()) Emit({{"t", "progress"}, {"transfers", list}});
            },
            [&](const LeaseListRecord& r) {
                // The lease list replaces the previous one wholesale, and each lease refreshes its
                // client, so the stage follows between offered and acknowledged.
                leases_ = r.leases;
                Json list = Json::array();
                for (const auto& lease : leases_) {
                    list.push_back({{"address", lease.address}, {"hardware", lease.hardware},
                                    {"offered", lease.offered}, {"acknowledged", lease.acknowledged}});
                    TouchClient(lease.address, lease.hardware, lease.acknowledged ? "acknowledged" : "offered");
                }
                Emit({{"t", "leases"}, {"leases", list}});
            },
            [&](const SyslogRecord& r) { AddLogLine("SYSLOG", FormatConsoleRecord(record, type).front()); },
            [&](const RunningServicesRecord& r) {
                // Only the running mask changes; the enabled mask stays as the last snapshot set
                // it.
                running_ = r.mask;
                Emit({{"t", "services"}, {"enabled", enabled_}, {"running", running_}});
            },
            [&](const InterfaceListRecord&) {},
            [&](const EndOfInitRecord&) { AddLogLine("Quilo", "services started"); },
            [&](const DnsRecord&) { AddLogLine("DNS", FormatConsoleRecord(record, type).front()); },
            [&](const BinlRecord& r) {
                AddLogLine("BINL", FormatConsoleRecord(record, type).front());
                TouchClient(r.client, {}, "driver query");
            },
            [&](const PxeRecord& r) {
                AddLogLine("PDHCP", FormatConsoleRecord(record, type).front());
                TouchClient(r.client, r.hardware, "boot file sent", r.file);
            },
            [&](const FileServiceRecord& r) {
                AddLogLine(r.ftp ? "FTP" : "HTTP", FormatConsoleRecord(record, type).front());
                TouchClient(r.client, {}, std::string(r.ftp ? "FTP " : "HTTP ") + r.file);
            },
            [&](const SntpRecord&) { AddLogLine("SNTP", FormatConsoleRecord(record, type).front()); },
            [&](const WorkingDirectoryRecord& r) {
                cwd_ = r.path;
                Emit({{"t", "cwd"}, {"path", cwd_}});
            },
            [&](const DirectoryContentRecord&) {},
            [&](const OtherRecord&) {},
        },
        record);
}

Json WebModel::State() const {
    std::lock_guard lock(mutex_);
    Json services = Json::array();
    for (const auto& record : ServiceTable) {
        // Only services with a nonzero mask bit below kMaskCoreRecords are listed.
        if (!record.maskBit || record.maskBit >= kMaskCoreRecords) continue;
        services.push_back({{"name", record.name}, {"bit", record.maskBit},
                            {"enabled", (enabled_ & record.maskBit) != 0},
                            {"running", (running_ & record.maskBit) != 0}});
    }
    Json transfers = Json::array();
    for (const auto& [number, t] : transfers_) transfers.push_back(TransferJson(t));
    Json finished = Json::array();
    for (const auto& t : finished_) finished.push_back(TransferJson(t));
    Json leases = Json::array();
    for (const auto& lease : leases_)
        leases.push_back({{"address", lease.address}, {"hardware", lease.hardware}, {"offered", lease.offered},
                          {"acknowledged", lease.acknowledged}});
    Json logs = Json::object();
    // Every view appears in the result, in LogViewNames order, with empty ones as empty arrays.
    for (const auto& view : LogViewNames()) {
        Json rows = Json::array();
        if (auto it = logs_.find(view); it != logs_.end())
            for (const auto& row : it->second) rows.push_back({{"seq", row.seq}, {"text", row.text}, {"err", row.error}});
        logs[view] = std::move(rows);
    }
    Json clients = Json::array();
    for (const auto& [address, client] : clients_) clients.push_back(ClientJson(client));
    // "id" is the last event number, so a page that loads this state can ask EventsAfter for what
    // follows it.
    return {{"id", seq_},
            {"title", kProgramTitle},
            {"link", {{"state", LinkStateName(link_)}, {"port", port_}}},
            {"services", {{"enabled", enabled_}, {"running", running_}, {"list", services}}},
            {"transfers", transfers},
            {"finished", finished},
            {"leases", leases},
            {"notices", Json(notices_)},
            {"cwd", cwd_},
            {"logs", logs},
            {"clients", clients}};
}

LinkState WebModel::linkState() const {
    std::lock_guard lock(mutex_);
    return link_;
}

uint64_t WebModel::LastId() const {
    std::lock_guard lock(mutex_);
    return seq_;
}

std::optional<std::vector<std::string>> WebModel::EventsAfter(uint64_t id) const {
    std::lock_guard lock(mutex_);
    // An id from before this program started, or one the ring has dropped.
    if (id > seq_) return std::nullopt;
    // With the ring holding 101 to 20100, id 100 still works because 101 follows it, while id 99
    // has lost event 100 and gets nullopt. An id equal to seq_ yields an empty list.
    if (id < seq_ && (history_.empty() || history_.front().first > id + 1)) return std::nullopt;
    std::vector<std::string> frames;
    for (const auto& [seq, frame] : history_)
        if (seq > id) frames.push_back(frame);
    return frames;
}

}  // namespace quilo::web
