/*
 * Tests HeldAnswers, which holds DHCP answers back until the lease keys put before them are
 * durable in a SettingsCommitQueue. The tests act as the writer by hand: Put queues a key, Take
 * hands out a batch, and Report marks that batch as written or failed. Release then passes each
 * answer that is ready to a Sender callback, or drops it after a failure. Answers are told apart
 * by a tag in their xid, which the Sent helper records in send order.
 */
#include "dhcp/server/held_answers.h"

#include <gtest/gtest.h>

#include <vector>

#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::LogCapture;

// A built answer of this message type whose xid tells it apart.
std::vector<uint8_t> Answer(uint8_t type, uint8_t tag) {
    // Op 2 makes a reply. The tag is the xid, which the Sender below reads back from buffer byte
    // 7, the last byte of the xid field.
    std::vector<uint8_t> bytes = test::DhcpPacketBuilder().Op(2).Xid(tag).Type(type).Build();
    return bytes;
}

// The returned lambda captures this, so a Sent must outlive every Release that uses its sender.
struct Sent {
    std::vector<uint8_t> tags;
    HeldAnswers::Sender Sender() {
        return [this](DhcpPacket& answer, size_t, const AnswerDestination&) { tags.push_back(answer.buffer[7]); };
    }
};

// Both helpers wrap the vector's bytes in a DhcpPacket and pass the full vector size as the
// length.
bool MustWait(HeldAnswers& held, std::vector<uint8_t>& bytes) {
    return held.MustWait(DhcpPacket{bytes, bytes.size()}, bytes.size());
}
void Hold(HeldAnswers& held, std::vector<uint8_t>& bytes) {
    held.Hold(DhcpPacket{bytes, bytes.size()}, bytes.size(), AnswerDestination{});
}

TEST(HeldAnswers, AcksWaitForTheirLeasesOffersDoNot) {
    SettingsCommitQueue commits("SOFTWARE\\QUILO\\DHCP");
    HeldAnswers held(commits, "Quilo.ini");
    auto offer = Answer(2, 1), ack = Answer(5, 2);
    // With no key put yet, even an ACK has nothing to wait for.
    EXPECT_FALSE(MustWait(held, ack));  // nothing unwritten
    commits.Put("DHCP_Lease_0DHCP_LeaseStartTime", "x");
    // Once a key is pending, an OFFER (type 2) still goes at once, but an ACK (type 5) must wait.
    EXPECT_FALSE(MustWait(held, offer));
    ASSERT_TRUE(MustWait(held, ack));
    Hold(held, ack);
    // This ACK is held after a later key, so it depends on both puts.
    commits.Put("DHCP_Lease_1DHCP_LeaseStartTime", "y");
    auto second = Answer(5, 3);
    Hold(held, second);

    Sent sent;
    held.Release(sent.Sender());
    // Nothing is durable yet, so Release sends nothing.
    EXPECT_TRUE(sent.tags.empty());
    SettingsCommitQueue::Batch first;
    ASSERT_TRUE(commits.Take(first));
    // With the ticket set to 1 and only the first key kept, the report covers only the first Put.
    // Release then sends tag 2 and keeps the second ACK, which waits on the later key.
    first.ticket = 1;  // as if the writer had taken the first key alone
    first.keys.resize(1);
    commits.Report(std::move(first), true, "");
    held.Release(sent.Sender());
    EXPECT_EQ(sent.tags, std::vector<uint8_t>{2});
    EXPECT_EQ(held.size(), 1u);
}

// A failed write: its ACKs are dropped (the clients retry), one error line
// for the whole run of failures, one line when saving works again.
TEST(HeldAnswers, AFailedWriteDropsItsAcksAndIsLoggedOnce) {
    LogCapture log;
    SettingsCommitQueue commits("SOFTWARE\\QUILO\\DHCP");
    HeldAnswers held(commits, "/srv/Quilo.ini");
    Sent sent;
    // Each round holds an ACK, reports its batch as failed, and Release drops the answer without
    // sending it, leaving nothing held.
    for (uint8_t attempt = 1; attempt <= 2; ++attempt) {
        commits.Put("DHCP_Lease_0DHCP_LeaseStartTime", std::to_string(attempt));
        auto ack = Answer(5, attempt);
        ASSERT_TRUE(MustWait(held, ack));
        Hold(held, ack);
        SettingsCommitQueue::Batch batch;
        ASSERT_TRUE(commits.Take(batch));
        commits.Report(std::move(batch), false, "No space left on device");
        held.Release(sent.Sender());
        EXPECT_TRUE(held.empty());
    }
    EXPECT_TRUE(sent.tags.empty());
    // The error names the path given to HeldAnswers and the reason passed to Report, and appears
    // once for both failed rounds.
    EXPECT_EQ(log.Count("DHCP Err: Cannot save the leases in /srv/Quilo.ini: No space left on device; their "
                        "DHCPACKs are not sent until a save succeeds"),
              1);

    auto ack = Answer(5, 9);
    // A success after the failures sends the new ACK (tag 9) and logs the recovery line once.
    ASSERT_TRUE(MustWait(held, ack));  // the failed keys still wait
    Hold(held, ack);
    SettingsCommitQueue::Batch batch;
    ASSERT_TRUE(commits.Take(batch));
    commits.Report(std::move(batch), true, "");
    held.Release(sent.Sender());
    EXPECT_EQ(sent.tags, std::vector<uint8_t>{9});
    EXPECT_EQ(log.Count("DHCP Inf: Leases saved in /srv/Quilo.ini again"), 1);
}

}  // namespace
}  // namespace quilo
