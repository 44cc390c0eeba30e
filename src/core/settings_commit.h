#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/event.h"

namespace quilo {

// Keys whose owner must not act before they are in the settings file: a lease
// behind a DHCPACK. The owner puts keys (the newest value of a key wins) and
// asks for a commit; the Registry thread takes everything waiting with the
// batch it writes anyway, and reports once the file holding the keys has been
// written and renamed into place, or that it could not be. Many changes thus
// share one rewrite of the file (group commit), and the owner never waits on
// the disk itself: it holds back what depends on the keys until Durable()
// reaches their ticket.
//
// Tickets count puts: every key put up to ticket t is in the file once
// Durable() >= t. A failed write puts its keys back in front of the newer
// ones (so new keys still reach the file in the order they were first put),
// raises Failed() to its ticket and counts in Failures(); the keys go out with
// the next commit.
class SettingsCommitQueue {
public:
    explicit SettingsCommitQueue(std::string keyPath);
    SettingsCommitQueue(const SettingsCommitQueue&) = delete;
    SettingsCommitQueue& operator=(const SettingsCommitQueue&) = delete;

    void Put(const std::string& keyName, std::string value);
    // Ticket of everything put so far.
    uint64_t LastPut() const { return Locked(lastPut_); }
    uint64_t Durable() const { return Locked(durable_); }
    uint64_t Failed() const { return Locked(failed_); }
    // Failed writes so far: what failed before an answer was held back did
    // not carry it (its keys are written again with the next commit).
    uint64_t Failures() const { return Locked(failures_); }
    // Keys put and not yet taken by a writer.
    bool HasWaiting() const;
    // Whether the last write failed, and why ("" after a success).
    bool Failing() const { return Locked(failing_); }
    std::string FailureText() const { return Locked(failure_); }

    // Has the keys written: the Registry thread is woken to take them, or,
    // when no Registry thread runs, they are written here and now.
    void RequestCommit();
    // Set after every report, so that the owner can wait for it beside its socket.
    Event& Reported() { return reported_; }

    // The writer's side.
    struct Batch {
        uint64_t ticket = 0;
        std::vector<std::pair<std::string, std::string>> keys;  // key name, value; first put first
    };
    // Everything waiting; false when nothing is.
    bool Take(Batch& batch);
    void Report(Batch&& batch, bool written, const std::string& failure);
    const std::string& keyPath() const { return keyPath_; }

private:
    template <typename T>
    T Locked(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    void Append(std::string key, std::string value);

    const std::string keyPath_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> waiting_;
    std::unordered_map<std::string, size_t> waitingIndex_;  // key -> position in waiting_
    uint64_t lastPut_ = 0;
    uint64_t durable_ = 0;
    uint64_t failed_ = 0;
    uint64_t failures_ = 0;
    bool failing_ = false;
    std::string failure_;
    Event reported_{false};
};

// The Registry thread takes the waiting keys of every registered queue with
// each batch it writes. A queue stays registered for the life of the process.
void RegisterSettingsCommitQueue(SettingsCommitQueue* queue);
// True when a registered queue has keys waiting (the Registry thread then
// writes at once instead of gathering more requests first).
bool SettingsCommitsWaiting();

// Takes the waiting keys of every registered queue (or of the one given) into
// the settings file's copy in memory, writes the file, and reports to each
// queue. Called by the Registry thread with its batch open; also used when no
// Registry thread runs. Whether the file was written; none when no key waited
// (and nothing was written).
std::optional<bool> CommitSettingsQueues(SettingsCommitQueue* only = nullptr);

}  // namespace quilo
