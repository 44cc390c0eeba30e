#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/settings_commit.h"
#include "dhcp/server/dhcp_packet.h"
#include "dhcp/server/dhcp_thread.h"

namespace quilo {

// DHCPACKs held back until the lease changes they confirm are in the settings
// file: an ACK is a promise that the address stays the client's, and a server
// killed before the lease reached the disk would hand it to another machine
// after its restart. Each held answer carries the ticket of the lease keys put
// before it; it goes out once the commit queue reports that ticket durable,
// and is dropped (the client retries; no DHCPNAK) when a write that carried
// that ticket fails after the answer was held.
class HeldAnswers {
public:
    using Sender = std::function<void(DhcpPacket& answer, size_t length, const AnswerDestination& destination)>;
    // More than this many waiting answers (a writer that stopped reporting)
    // are not kept: their clients retry.
    static constexpr size_t kMaxHeld = 8192;

    HeldAnswers(SettingsCommitQueue& commits, std::string fileName);

    // Whether an answer to this message must wait: a DHCPACK while lease keys
    // put before it are not yet in the file.
    bool MustWait(const DhcpPacket& answer, size_t length) const;
    void Hold(const DhcpPacket& answer, size_t length, const AnswerDestination& destination);
    // Sends up to `limit` answers whose keys are durable (in the order they
    // were held), drops those whose write failed; logs a failed save once,
    // and its end. True when answers ready to go remain.
    bool Release(const Sender& send, size_t limit = SIZE_MAX);
    bool empty() const { return held_.empty(); }
    size_t size() const { return held_.size(); }

private:
    struct Held {
        std::vector<uint8_t> answer;
        AnswerDestination destination;
        uint64_t ticket = 0;
        uint64_t failuresBefore = 0;
    };
    void NoteFailures();

    SettingsCommitQueue& commits_;
    std::string fileName_;
    std::vector<Held> held_;
    uint64_t failuresSeen_ = 0;
    bool failing_ = false;
};

// Option 53 of a built answer; 0 when it has none.
int AnswerMessageType(const DhcpPacket& answer, size_t length);

}  // namespace quilo
