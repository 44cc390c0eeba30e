/*
 * Runs the console link on one background thread for the web console: Run loops between Connect,
 * which verifies the link, reports its state to the WebModel and seeds it with the snapshot, the
 * log tail and the working directory, and ServeLink, which alternates between queued HTTP commands
 * and incoming frames. Submit and Stop are called from other threads. They share only the pending
 * queue and the stop flag with the link thread, both guarded by mutex_ and signalled through
 * wake_. Each queued command is answered either by Execute or by FailPending.
 */
#include "gui/web/web_link.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/console_messages.h"
#include "core/paths.h"
#include "gui/console_cli.h"
#include "gui/console_records.h"
#include "platform/event.h"

namespace quilo::web {
namespace {

// Cap on queued commands; beyond it Submit answers 503 at once instead of letting the queue grow.
constexpr size_t kMaxPendingCommands = 64;
// Only the last 256 KiB of the log file are read when seeding, however large the file is.
constexpr size_t kLogSeedBytes = 256 * 1024;

CommandResult Unavailable(const std::string& why) { return {503, {{"error", why}}}; }

// Views a 32-bit value as its raw bytes in host order for a command payload; the span points into
// the argument, so the argument must outlive the send.
std::span<const uint8_t> Word(const uint32_t& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

}  // namespace

LinkThread::LinkThread(WebModel& model, uint16_t port, std::string key)
    : model_(model), fixedPort_(port), key_(std::move(key)) {}

LinkThread::~LinkThread() { Stop(); }

void LinkThread::Start() { thread_ = std::thread([this] { Run(); }); }

// The flag is set under the lock so Run and WaitMs see it. Joining before FailPending means the
// thread can no longer take a command, so whatever is left in the queue is answered here.
void LinkThread::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    FailPending("the web console is ending");
}

// Commands are queued only while the thread runs and fewer than 64 wait; a rejected command is
// answered after the lock is released, so the reply callback never runs under mutex_.
void LinkThread::Submit(const Route& route, Json body, CommandReply reply) {
    {
        std::lock_guard lock(mutex_);
        if (!stop_ && pending_.size() < kMaxPendingCommands) {
            pending_.push_back({route, std::move(body), std::move(reply)});
            wake_.notify_all();
            return;
        }
    }
    reply(Unavailable("too many commands waiting"));
}

// The queue is swapped out under the lock and the replies run outside it, so a reply that submits
// again cannot deadlock.
void LinkThread::FailPending(const std::string& why) {
    std::deque<Pending> failed;
    {
        std::lock_guard lock(mutex_);
        failed.swap(pending_);
    }
    for (auto& command : failed) command.reply(Unavailable(why));
}

// Sleeps up to ms milliseconds but wakes early on Stop; returns false once stopping so the caller
// can leave.
bool LinkThread::WaitMs(int ms) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    return !stop_;
}

void LinkThread::Run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        // While not connected, each failed attempt answers waiting commands with 503 and sleeps
        // 1000 ms, then 2000, 3000, 4000 and 5000 ms for every later try, until a connect succeeds
        // and Connect resets the wait to 1000.
        if (!connected_) {
            if (Connect()) continue;
            FailPending("the link to quilo is not verified");
            if (!WaitMs(backoffMs_)) return;
            backoffMs_ = std::min(backoffMs_ + 1000, 5000);
            continue;
        }
        ServeLink();
    }
}

bool LinkThread::Connect() {
    // A port of 0 means none was given, so the announced port is looked up again on every attempt.
    const uint16_t port = fixedPort_ ? fixedPort_ : console::ResolveConsolePort();
    switch (client_.Connect(port, key_, 0)) {
        case console::ConnectStatus::Ok: break;
        case console::ConnectStatus::BadKey: model_.SetLinkState(LinkState::BadKey, port); return false;
        case console::ConnectStatus::VersionMismatch:
            model_.SetLinkState(LinkState::VersionMismatch, port);
            return false;
        case console::ConnectStatus::UserRefused: model_.SetLinkState(LinkState::UserRefused, port); return false;
        case console::ConnectStatus::Refused:
        case console::ConnectStatus::LinkError: model_.SetLinkState(LinkState::Connecting, port); return false;
    }
    connected_ = true;
    backoffMs_ = 1000;
    const auto& snapshot = client_.snapshot();
    // Seeding happens once per LinkThread, so a reconnect does not replay the log tail a second
    // time.
    if (!seeded_) {
        seeded_ = true;
        const char* file = snapshot.settings.QUILO_LogFile;
        // The setting is a fixed-size char array that may be filled without a terminator, so its
        // length is bounded by the array size.
        SeedFromLogFile(std::string(file, strnlen(file, sizeof snapshot.settings.QUILO_LogFile)));
    }
    model_.SetLinkState(LinkState::Verified, port);
    model_.SetSnapshot(static_cast<uint32_t>(snapshot.settings.QUILO_Services), snapshot.runningServices);
    // The model learns the working directory right away instead of waiting for a page to ask.
    if (client_.Send(kCmdAskWorkingDirectory))
        if (auto reply = client_.AwaitReply(kMsgWorkingDirectory)) Apply(*reply);
    return true;
}

// Events before a console connects are lost; the log file holds them.
void LinkThread::SeedFromLogFile(const std::string& path) {
    // Only an absolute path is read; an empty or relative setting leaves the model unseeded.
    if (path.empty() || path[0] != '/') return;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return;
    const std::streamoff size = file.tellg();
    const std::streamoff start = size > static_cast<std::streamoff>(kLogSeedBytes) ? size - kLogSeedBytes : 0;
    file.seekg(start);
    std::vector<std::string> lines;
    std::string line;
    // When reading starts mid-file the first line is cut, so it is dropped; CR endings are
    // stripped and blank lines are skipped.
    if (start > 0) std::getline(file, line);  // a partial first line
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    model_.SeedLogLines(lines);
}

void LinkThread::Apply(const ConsoleFrame& frame) {
    model_.Apply(console::DecodeConsoleRecord(frame), frame.type);
}

void LinkThread::ServeLink() {
    for (;;) {
        std::optional<Pending> command;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            // A waiting command is handled before the next frame is read, so commands do not queue
            // behind a stream of records.
            if (!pending_.empty()) {
                command = std::move(pending_.front());
                pending_.pop_front();
            }
        }
        if (command) {
            command->reply(Execute(*command));
        } else if (auto frame = client_.Read(50)) {
            Apply(*frame);
            // The running services change once start-up ends; asking is not
            // polling: each question makes the service log a line.
            if (frame->type == kMsgEndOfInit) AskRunning();
        }
        // Checked after every step, so a link lost during a command or a read returns to Run,
        // which reconnects; port 0 in the state marks that no link is up.
        if (client_.linkLost()) {
            connected_ = false;
            model_.SetLinkState(LinkState::Connecting, 0);
            return;
        }
    }
}

CommandResult LinkThread::AskRunning() {
    if (!client_.Send(kCmdAskRunningServices)) return Unavailable("the link to quilo was lost");
    auto reply = client_.AwaitReply(kMsgRunningServices);
    if (!reply) return Unavailable("the link to quilo was lost");
    Apply(*reply);
    uint32_t mask = 0;
    // The reply's first four bytes are the running mask in host order; a shorter payload reports
    // 0.
    if (reply->payload.size() >= 4) std::memcpy(&mask, reply->payload.data(), 4);
    return {200, {{"running", mask}}};
}

CommandResult LinkThread::Execute(const Pending& command) {
    const Route& route = command.route;
    // Sends a command with an optional payload and answers with the running mask from a follow-up
    // question.
    const auto simple = [&](uint32_t type, std::span<const uint8_t> payload = {}) {
        if (!client_.Send(type, payload)) return Unavailable("the link to quilo was lost");
        // A reply to a later question proves the command has been executed.
        return AskRunning();
    };
    switch (route.kind) {
        case RouteKind::Start: return simple(kCmdStartServices);
        case RouteKind::Suspend: return simple(kCmdSuspendServices);
        case RouteKind::StopTftp: return simple(kCmdTerminateTftp);
        case RouteKind::StopDhcp: return simple(kCmdTerminateDhcp);
        // The transfer number or lease address taken from the route is sent as four raw bytes.
        case RouteKind::CancelTransfer: return simple(kCmdAbortTftpTransfer, Word(route.number));
        case RouteKind::DeleteLease: return simple(kCmdDeleteLease, Word(route.address));
        case RouteKind::StopQuilo:
            // The service closes the link once everything has stopped.
            if (!client_.Send(kCmdStopServices)) return Unavailable("the link to quilo was lost");
            return {200, {{"stopping", true}}};
        case RouteKind::WorkingDirectory: {
            if (!client_.Send(kCmdAskWorkingDirectory)) return Unavailable("the link to quilo was lost");
            auto reply = client_.AwaitReply(kMsgWorkingDirectory);
            if (!reply) return Unavailable("the link to quilo was lost");
            auto record = console::DecodeConsoleRecord(*reply);
            Apply(*reply);
            return {200, {{"path", std::get<console::WorkingDirectoryRecord>(record).path}}};
        }
        case RouteKind::ListDirectory: {
            if (!client_.Send(kCmdAskDirectoryContent)) return Unavailable("the link to quilo was lost");
            // The listing goes straight to the caller and is not applied to the model.
            auto reply = client_.AwaitReply(kMsgDirectoryContent);
            if (!reply) return Unavailable("the link to quilo was lost");
            auto record = console::DecodeConsoleRecord(*reply);
            return {200, {{"names", std::get<console::DirectoryContentRecord>(record).names}}};
        }
        case RouteKind::ChangeDirectory: {
            // The key is checked with contains first, so a missing key yields a null value, which
            // then fails the string test below.
            const Json& path = command.body.contains("path") ? command.body["path"] : Json();
            // Accepts 1 to 259 bytes, so the path plus its NUL fits in 260 bytes.
            if (!path.is_string() || path.get<std::string>().empty() || path.get<std::string>().size() > 259)
                return {400, {{"error", "a path is required"}}};
            const std::string wanted = path.get<std::string>();
            // The service ignores a path that is no directory without a word;
            // it runs on this host, so the path resolves here the same way.
            if (!IsDirectory(wanted)) return {409, {{"error", "not a directory: " + wanted}}};
            // The service gets the path NUL-terminated.
            std::vector<uint8_t> payload(wanted.begin(), wanted.end());
            payload.push_back(0);
            if (!client_.Send(kCmdChangeWorkingDirectory, payload)) return Unavailable("the link to quilo was lost");
            // Answers with the new directory by running the WorkingDirectory case through Execute,
            // which also updates the model.
            Pending ask;
            ask.route.kind = RouteKind::WorkingDirectory;
            return Execute(ask);
        }
        case RouteKind::Command: {
            std::vector<std::string> args;
            for (const auto& argument : command.body["args"]) args.push_back(argument.get<std::string>());
            std::ostringstream out, err;
            // The CLI command runs over this thread's own client, and its output and exit code are
            // returned in the reply instead of printed.
            const int code = console::RunLinkedCommand(client_, key_, args, out, err);
            return {200, {{"code", code}, {"out", out.str()}, {"err", err.str()}}};
        }
        default: break;
    }
    return {404, {{"error", "not a command"}}};
}

}  // namespace quilo::web
