/*
 * Implements the group commit: an owner Puts keys into its queue's waiting list, where an index
 * map keeps one entry per key. CommitSettingsQueues, under one process-wide commit mutex, Takes
 * each queue's waiting keys, writes them into the settings file's copy in memory with
 * WriteProfileString, flushes the file once, and Reports that one result to every queue it took
 * from. RequestCommit either wakes the Registry thread, which commits every registered queue, or
 * commits only its own queue on the caller's thread.
 */
#include "core/settings_commit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings_store.h"
#include "platform/profile.h"

namespace quilo {
namespace {

// The queues a full commit walks; its mutex guards only the vector, not the queues in it.
struct Registered {
    std::mutex mutex;
    std::vector<SettingsCommitQueue*> queues;
};

Registered& Queues() {
    static Registered registered;
    return registered;
}

// One commit at a time: reports must come in ticket order, or a later
// ticket's success could be read as covering keys still being written.
std::mutex& CommitMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

SettingsCommitQueue::SettingsCommitQueue(std::string keyPath) : keyPath_(std::move(keyPath)) {}

void SettingsCommitQueue::Append(std::string key, std::string value) {
    // Callers hold mutex_. A new key gets the next position; a repeated key keeps its slot and
    // takes the new value: [(A,1),(B,2)] with Append(A,3) becomes [(A,3),(B,2)].
    auto [it, added] = waitingIndex_.try_emplace(key, waiting_.size());
    if (added)
        waiting_.emplace_back(std::move(key), std::move(value));
    else
        waiting_[it->second].second = std::move(value);
}

void SettingsCommitQueue::Put(const std::string& keyName, std::string value) {
    std::lock_guard lock(mutex_);
    Append(keyName, std::move(value));
    // Counts every put, repeats of a key included, so tickets count puts rather than distinct
    // keys.
    ++lastPut_;
}

bool SettingsCommitQueue::HasWaiting() const {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
}

bool SettingsCommitQueue::Take(Batch& batch) {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    // Put takes the same mutex, so every put up to this ticket is in this batch or was taken
    // earlier.
    batch.ticket = lastPut_;
    batch.keys = std::move(waiting_);
    // The moved-from vector is only valid, not surely empty; clear() makes it empty.
    waiting_.clear();
    waitingIndex_.clear();
    return true;
}

void SettingsCommitQueue::Report(Batch&& batch, bool written, const std::string& failure) {
    {
        std::lock_guard lock(mutex_);
        failing_ = !written;
        if (written) {
            // max keeps Durable() from going back.
            durable_ = std::max(durable_, batch.ticket);
            failure_.clear();
        } else {
            failed_ = std::max(failed_, batch.ticket);
            ++failures_;
            failure_ = failure;
            // The failed keys were put before those waiting now: they go back
            // in front, each with the newest value.
            auto newer = std::move(waiting_);
            waiting_.clear();
            waitingIndex_.clear();
            // Example: failed [(A,1),(B,2)] with [(B,5),(C,6)] waiting gives [(A,1),(B,5),(C,6)]:
            // B keeps its earlier slot with its newest value.
            for (auto& [key, value] : batch.keys) Append(std::move(key), std::move(value));
            for (auto& [key, value] : newer) Append(std::move(key), std::move(value));
        }
    }
    reported_.Set();
}

void SettingsCommitQueue::RequestCommit() {
    // Nothing waiting: nothing is woken or written.
    if (!HasWaiting()) return;
    if (ServiceRunning(kRegistry)) {
        WakeService(kRegistry);
        return;
    }
    // Commits only this queue, and the caller waits on the disk.
    CommitSettingsQueues(this);
}

void RegisterSettingsCommitQueue(SettingsCommitQueue* queue) {
    auto& registered = Queues();
    std::lock_guard lock(registered.mutex);
    // A repeated registration is skipped, so one commit takes a queue only once.
    if (std::find(registered.queues.begin(), registered.queues.end(), queue) == registered.queues.end())
        registered.queues.push_back(queue);
}

bool SettingsCommitsWaiting() {
    auto& registered = Queues();
    std::lock_guard lock(registered.mutex);
    return std::any_of(registered.queues.begin(), registered.queues.end(),
                       [](const SettingsCommitQueue* q) { return q->HasWaiting(); });
}

std::optional<bool> CommitSettingsQueues(SettingsCommitQueue* only) {
    // Held through the flush and the reports, so reports reach the queues in ticket order.
    std::lock_guard commit(CommitMutex());
    std::vector<SettingsCommitQueue*> queues;
    if (only) {
        queues.push_back(only);
    } else {
        std::lock_guard lock(Queues().mutex);
        // A copy, so the registry mutex is not held while the file is written.
        queues = Queues().queues;
    }
    std::vector<std::pair<SettingsCommitQueue*, SettingsCommitQueue::Batch>> taken;
    ProfileBatch batch;
    for (SettingsCommitQueue* queue : queues) {
        SettingsCommitQueue::Batch keys;
        if (!queue->Take(keys)) continue;
        const std::string section = SectionOf(queue->keyPath());
        for (const auto& [key, value] : keys.keys) WriteProfileString(IniPath, section, key, value);
        taken.emplace_back(queue, std::move(keys));
    }
    if (taken.empty()) return std::nullopt;
    // Cleared first, so a failure that sets no errno is reported as EIO rather than with a stale
    // code.
    errno = 0;
    const bool written = ProfileBatch::FlushAll();
    const std::string failure = written ? std::string() : std::strerror(errno ? errno : EIO);
    // Every queue taken from gets the same result and the same failure text.
    for (auto& [queue, keys] : taken) queue->Report(std::move(keys), written, failure);
    return written;
}

}  // namespace quilo
