#include "core/settings_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

TEST(SettingsCommit, KeysReachTheFileOnlyWhenCommittedNewestValueFirstPutOrder) {
    test::ResetProcessSettings();
    test::TempDir dir;
    IniPath = dir.File("Quilo.ini");
    dir.Write("Quilo.ini", "[DHCP]\nDHCP_PoolSize=10\n");
    SettingsCommitQueue queue("SOFTWARE\\QUILO\\DHCP");
    queue.Put("Beta", "1");
    queue.Put("Alpha", "2");
    queue.Put("Beta", "3");
    EXPECT_EQ(queue.LastPut(), 3u);
    EXPECT_EQ(queue.Durable(), 0u);
    EXPECT_EQ(dir.Read("Quilo.ini"), "[DHCP]\nDHCP_PoolSize=10\n");

    ASSERT_EQ(CommitSettingsQueues(&queue), std::optional<bool>(true));
    EXPECT_EQ(dir.Read("Quilo.ini"), "[DHCP]\nDHCP_PoolSize=10\nBeta=3\nAlpha=2\n");
    EXPECT_EQ(queue.Durable(), 3u);
    EXPECT_FALSE(queue.HasWaiting());
    EXPECT_EQ(CommitSettingsQueues(&queue), std::nullopt);  // nothing waits: nothing written
}

// A write that fails reports the failure for its ticket, keeps its keys (in
// front of newer ones) and writes them with the next commit.
TEST(SettingsCommit, AFailedWriteKeepsItsKeysForTheNextCommit) {
    test::ResetProcessSettings();
    test::TempDir dir;
    // The settings directory is first a plain file, so that no file can be made in it.
    dir.Write("settings", "");
    IniPath = dir.File("settings") + "/Quilo.ini";
    SettingsCommitQueue queue("SOFTWARE\\QUILO\\DHCP");
    queue.Put("First", "a");
    queue.Put("Second", "b");
    ASSERT_EQ(CommitSettingsQueues(&queue), std::optional<bool>(false));
    EXPECT_EQ(queue.Failed(), 2u);
    EXPECT_EQ(queue.Durable(), 0u);
    EXPECT_FALSE(queue.FailureText().empty());
    EXPECT_TRUE(queue.HasWaiting());
    EXPECT_TRUE(queue.Reported().Consume());

    queue.Put("Third", "c");
    queue.Put("First", "newer");
    ASSERT_EQ(::unlink(dir.File("settings").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.File("settings").c_str(), 0700), 0);
    ASSERT_EQ(CommitSettingsQueues(&queue), std::optional<bool>(true));
    EXPECT_EQ(dir.Read("settings/Quilo.ini"), "[DHCP]\nFirst=newer\nSecond=b\nThird=c\n");
    EXPECT_EQ(queue.Durable(), 4u);
    EXPECT_TRUE(queue.FailureText().empty());
}

}  // namespace
}  // namespace quilo
