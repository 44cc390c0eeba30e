/*
 * Tests how WIA_RIS head directories are classified by name, how active heads are loaded into a
 * RisAsset table, and how that table is published behind the driver query gate. MakeHead lays each
 * head out in a temporary root, and captured logs pin down the exact ABORT lines.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "binl/ris_assets.h"
#include "binl/root_files.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

using test::LogCapture;
using test::TempDir;

// Creates WIA_RIS/<head>/_QUILO_ holding QuiloBINL.dat, plus the platform directory unless
// platform is null. Because the helper is void, a failed ASSERT returns from the helper only, not
// from the calling test.
void MakeHead(const TempDir& root, const std::string& head, const std::string& database,
              const char* platform = "I386") {
    ASSERT_TRUE(MakeDirectories(root.path(), "WIA_RIS/" + head + "/_QUILO_"));
    if (platform) {
        ASSERT_TRUE(MakeDirectories(root.path(), "WIA_RIS/" + head + "/" + platform));
    }
    root.Write("WIA_RIS/" + head + "/_QUILO_/QuiloBINL.dat", database);
}

// Makes a database 40 bytes longer than the header, filled with one character so each head's bytes
// can be told apart.
std::string Database(char fill) { return std::string(kDatabaseHeaderSize + 40, fill); }

// A name starting with off_ in any case is skipped, but a bare off is a head; a space, a question
// mark or a non-ASCII byte makes the name invalid.
TEST(HeadNames, Rules) {
    const struct {
        const char* name;
        HeadName expected;
    } cases[] = {
        {"XP_PRO", HeadName::kHead},   {"win-2003.r2", HeadName::kHead}, {".", HeadName::kSkipped},
        {"..", HeadName::kSkipped},    {"off_XP", HeadName::kSkipped},   {"OFF_xp", HeadName::kSkipped},
        {"off", HeadName::kHead},      {"XP PRO", HeadName::kInvalid},   {"XP?", HeadName::kInvalid},
        {"caf\xc3\xa9", HeadName::kInvalid},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyHeadName(c.name), c.expected) << c.name;
}

// Two heads load and nothing is logged; the off_ head and the head without a database are left
// out. S2003 has both AMD64 and I386, and the expected AMD64 platform shows which one is taken.
TEST(RisAssetTable, LoadsActiveHeads) {
    TempDir root;
    MakeHead(root, "XP", Database('a'), "I386");
    MakeHead(root, "S2003", Database('b'), "AMD64");
    ASSERT_TRUE(MakeDirectories(root.path(), "WIA_RIS/S2003/I386"));  // AMD64 is looked for first
    MakeHead(root, "off_W2K", Database('c'));
    ASSERT_TRUE(MakeDirectories(root.path(), "WIA_RIS/NEW/I386"));  // not prepared: no database
    LogCapture log;
    // The second argument is the active head count already found; QUILOSRV is built into each
    // clientPath.
    auto table = LoadRisAssetTable(root.path(), 2, "QUILOSRV");
    ASSERT_TRUE(table);
    EXPECT_EQ(log.Count("BINL"), 0);
    ASSERT_EQ(table->assets.size(), 2u);
    for (const RisAsset& asset : table->assets) {
        const bool xp = asset.rootPath == "\\WIA_RIS\\XP";
        SCOPED_TRACE(asset.rootPath);
        EXPECT_EQ(asset.clientPath, xp ? "\\\\QUILOSRV\\WIA_RIS_SHARE\\WIA_RIS\\XP"
                                       : "\\\\QUILOSRV\\WIA_RIS_SHARE\\WIA_RIS\\S2003");
        EXPECT_EQ(asset.platform, xp ? "\\I386\\" : "\\AMD64\\");
        EXPECT_EQ(std::string(asset.database.begin(), asset.database.end()), Database(xp ? 'a' : 'b'));
    }
    EXPECT_FALSE(LoadRisAssetTable(root.path(), 0, "QUILOSRV")) << "no active head, no table";
}

// The count passed in is checked first, so 51 fails with no head on disk; a count of 50 still
// fails when 51 databases turn up while the table is filled.
TEST(RisAssetTable, MoreThanFiftyHeadsLeaveTheGateClosed) {
    TempDir root;
    LogCapture log;
    EXPECT_FALSE(LoadRisAssetTable(root.path(), 51, "QUILOSRV"));
    EXPECT_EQ(log.Count("BINL Err: ABORT, WIA_RIS have more than 50 active installation assets"), 1);

    // Counted 50, but more databases are there when the table is filled.
    for (int i = 0; i < 51; ++i) MakeHead(root, "H" + std::to_string(i), Database('x'));
    LogCapture again;
    EXPECT_FALSE(LoadRisAssetTable(root.path(), 50, "QUILOSRV"));
    EXPECT_EQ(again.Count("BINL Err: ABORT, WIA_RIS have more than 50 active installation assets"), 1);
}

// A database shorter than its header fails with the Read line; a directory in the database's place
// fails with the load line instead.
TEST(RisAssetTable, UnreadableDatabasesFailTheLoad) {
    TempDir root;
    MakeHead(root, "XP", "short");
    LogCapture log;
    EXPECT_FALSE(LoadRisAssetTable(root.path(), 1, "QUILOSRV"));
    EXPECT_EQ(log.Count("BINL Err: ABORT, Couldn't Read " + root.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat")), 1);

    ASSERT_EQ(::unlink(root.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat").c_str()), 0);
    ASSERT_EQ(::mkdir(root.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat").c_str(), 0755), 0);
    LogCapture directory;
    EXPECT_FALSE(LoadRisAssetTable(root.path(), 1, "QUILOSRV"));
    EXPECT_EQ(directory.Count("BINL Err: ABORT, Couldn't load " + root.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat")), 1);
}

// The gate starts closed. A reader that took the table keeps its shared_ptr alive after the table
// is unpublished and the gate is closed.
TEST(DriverQueryGate, PublishesTheTableBeforeOpening) {
    EXPECT_FALSE(DriverQueryGateOpen());
    auto table = std::make_shared<RisAssetTable>();
    table->assets.push_back({});
    PublishRisAssets(table);
    SetDriverQueryGate(true);
    auto held = RisAssets();
    SetDriverQueryGate(false);
    PublishRisAssets(nullptr);
    EXPECT_FALSE(RisAssets());
    ASSERT_TRUE(held) << "a query that took the table keeps it";
    EXPECT_EQ(held->assets.size(), 1u);
}

}  // namespace
}  // namespace quilo::binl
