#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/console_records.h"

namespace quilo::web {

using Json = nlohmann::json;

// JSON text of a value. Texts from the network are often not UTF-8: invalid
// bytes become U+FFFD instead of an exception.
std::string DumpJson(const Json& value);

// The log view a line of the service belongs to: the service name that opens
// the message after the "[MM/DD hh:mm:ss.mmm] " prefix, else "Quilo".
std::string LogViewFor(std::string_view line);
// Every view the page offers, "All" last.
const std::vector<std::string>& LogViewNames();

// One server-sent event: an "id:" line, the text as "data:" lines (a CR or LF
// in it starts a new data line, so no text can end the event early or forge
// a field), and the blank line.
std::string SseFrame(uint64_t id, std::string_view data);
std::string SseNamedEvent(std::string_view name, std::string_view data);

// Link states as the page and GET /api/state name them.
// UserRefused: the service does not let this program's user use the console.
enum class LinkState { Connecting, Verified, BadKey, VersionMismatch, UserRefused };
const char* LinkStateName(LinkState state);

inline constexpr size_t kLinesPerView = 5000;
inline constexpr size_t kFinishedTransfers = 100;
inline constexpr size_t kNoticesKept = 50;
inline constexpr size_t kBootClients = 500;
inline constexpr size_t kHistoryEvents = 20000;

// What the page shows, fed by the link thread with decoded records and read
// by the HTTP side. Every change becomes one numbered event in a history ring
// so that an event stream can resume where it broke off.
class WebModel {
public:
    struct Sink {
        virtual ~Sink() = default;
        // Called under the model's lock with the framed event; must not block.
        virtual void Publish(uint64_t id, const std::string& frame) = 0;
    };

    void SetSink(Sink* sink);
    void SetLinkState(LinkState state, uint16_t port);
    void SetSnapshot(uint32_t enabledServices, uint32_t runningServices);
    void Apply(const console::ConsoleRecord& record, uint32_t type);
    // Lines seeded from the log file before the first connection.
    void SeedLogLines(const std::vector<std::string>& lines);
    bool DismissNotice(uint64_t id);

    Json State() const;
    LinkState linkState() const;
    // Frames after the given id, or none when the ring no longer holds them
    // all (the page must then refetch the state).
    std::optional<std::vector<std::string>> EventsAfter(uint64_t id) const;
    uint64_t LastId() const;

private:
    struct LogRow { uint64_t seq; std::string text; bool error; };
    struct Transfer {
        console::TransferStartRecord start;
        console::TransferStats now;
        int64_t startedMs = 0, endedMs = 0;
        bool ended = false;
    };
    struct Client {
        std::string address, hardware, bootFile, stage;
        int64_t lastSeenMs = 0;
    };

    uint64_t Emit(Json event);
    void AddLogLine(const std::string& view, const std::string& text);
    void TouchClient(const std::string& address, const std::string& hardware, const std::string& stage,
                     const std::string& bootFile = {});
    Json TransferJson(const Transfer& transfer) const;
    Json ClientJson(const Client& client) const;

    mutable std::mutex mutex_;
    Sink* sink_ = nullptr;
    uint64_t seq_ = 0;
    std::deque<std::pair<uint64_t, std::string>> history_;
    LinkState link_ = LinkState::Connecting;
    uint16_t port_ = 0;
    uint32_t enabled_ = 0, running_ = 0;
    std::map<std::string, std::deque<LogRow>> logs_;
    std::map<uint32_t, Transfer> transfers_;
    std::deque<Transfer> finished_;
    std::vector<console::LeaseEntry> leases_;
    std::deque<Json> notices_;
    uint64_t noticeSeq_ = 0;
    std::string cwd_;
    std::map<std::string, Client> clients_;
};

}  // namespace quilo::web
