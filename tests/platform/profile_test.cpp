/*
 * Exercises the profile functions. Reading trims text, strips quotes, matches sections and keys
 * without case and takes the first match. Writing, deleting and truncating patch or rebuild the
 * saved text. Batches hold writes in memory until the batch ends, and a file changed by someone
 * else is read again. Saves that fail on a full or read-only file system leave the old file
 * untouched and keep the change for the next save. Tests that need a private mount namespace run
 * in a child process and skip without root.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::TempDir;

TEST(Profile, ReadsWithTheClassicRules) {
    TempDir dir;
    // The cases cover a key before any section, which is never found, and spaces trimmed around
    // keys, values and section names. One pair of quotes of either kind is stripped, a line
    // without = is skipped, the first of two equal keys wins, and an empty value reads as empty.
    dir.Write("a.ini",
              "stray=before any section\r\n"
              "[First]\r\n"
              "  Key One  =  padded value  \r\n"
              "quoted=\"kept inside\"\r\n"
              "single='x'\r\n"
              "no equals sign here\r\n"
              "dup=first\r\n"
              "dup=second\r\n"
              "empty=\r\n"
              "[ second ]\n"
              "KEY=lower section, any case\n");
    const std::string path = dir.File("a.ini");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"First", "Key One", "padded value"},
        {"first", "KEY ONE", "padded value"},
        {"First", "quoted", "kept inside"},
        {"First", "single", "x"},
        {"First", "dup", "first"},
        {"First", "empty", ""},
        {"Second", "key", "lower section, any case"},
        {"First", "stray", "<default>"},
        {"Missing", "key", "<default>"},
        {"First", "missing", "<default>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetProfileString(path, c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;
}

// The saved text is kept between saves and patched where a line keeps its
// length or a line is added at the end; every other change rebuilds it. Each
// step's file must read as if the text had been built from scratch.
TEST(Profile, SavedTextFollowsEveryKindOfChange) {
    TempDir dir;
    // Every step runs once with LF and once with CRLF line ends, and new lines must take the
    // file's own ending.
    for (const char* eol : {"\n", "\r\n"}) {
        auto text = [&](std::initializer_list<const char*> lines) {
            std::string out;
            for (const char* line : lines) out += std::string(line) + eol;
            return out;
        };
        dir.Write("p.ini", text({"[A]", "x=1", "", "[DHCP]", "k=10"}));
        const std::string path = dir.File("p.ini");
        ASSERT_EQ(GetProfileString(path, "DHCP", "k", ""), "10");
        struct Step {
            const char* section;
            const char* key;
            const char* value;  // nullptr: delete the key
            std::string expected;
        } steps[] = {
            {"DHCP", "k", "20", text({"[A]", "x=1", "", "[DHCP]", "k=20"})},             // same length
            {"DHCP", "n", "1", text({"[A]", "x=1", "", "[DHCP]", "k=20", "n=1"})},       // added at the end
            {"DHCP", "k", "30", text({"[A]", "x=1", "", "[DHCP]", "k=30", "n=1"})},      // same length again
            {"DHCP", "k", "300", text({"[A]", "x=1", "", "[DHCP]", "k=300", "n=1"})},    // longer
            {"A", "y", "2", text({"[A]", "x=1", "y=2", "", "[DHCP]", "k=300", "n=1"})},  // added mid-file
            {"DHCP", "n", "9", text({"[A]", "x=1", "y=2", "", "[DHCP]", "k=300", "n=9"})},
            {"A", "x", nullptr, text({"[A]", "y=2", "", "[DHCP]", "k=300", "n=9"})},
            {"DHCP", "k", "400", text({"[A]", "y=2", "", "[DHCP]", "k=400", "n=9"})},
            {"New", "z", "1", text({"[A]", "y=2", "", "[DHCP]", "k=400", "n=9", "", "[New]", "z=1"})},
            {"DHCP", "n", "8", text({"[A]", "y=2", "", "[DHCP]", "k=400", "n=8", "", "[New]", "z=1"})},
        };
        // A new key goes after the last key of its section, before the blank line that closes it,
        // and a new section is appended after a blank line.
        for (const auto& step : steps) {
            if (step.value)
                ASSERT_TRUE(WriteProfileString(path, step.section, step.key, step.value));
            else
                ASSERT_TRUE(DeleteProfileKey(path, step.section, step.key));
            // eol[0] + 0 prints the ending's first character as a number, 10 or 13, so a failure
            // shows which pass it came from.
            EXPECT_EQ(dir.Read("p.ini"), step.expected) << step.section << "/" << step.key << " eol " << eol[0] + 0;
        }
        // Many changes in one batch reach the file in one save.
        {
            // While the batch lives, the three writes stay in memory and the file still holds the
            // last step's text. The single save comes when the batch is destroyed, and it keeps
            // only k's last value.
            ProfileBatch batch;
            WriteProfileString(path, "DHCP", "k", "500");
            WriteProfileString(path, "DHCP", "m", "1");
            WriteProfileString(path, "DHCP", "k", "5000");
            EXPECT_EQ(dir.Read("p.ini"), steps[9].expected);
        }
        EXPECT_EQ(dir.Read("p.ini"), text({"[A]", "y=2", "", "[DHCP]", "k=5000", "n=8", "m=1", "", "[New]", "z=1"}));
        // Someone else's edit after our save is read, not overwritten.
        dir.Write("p.ini", text({"[DHCP]", "k=edited"}));
        EXPECT_EQ(GetProfileString(path, "DHCP", "k", ""), "edited");
        ASSERT_TRUE(WriteProfileString(path, "DHCP", "j", "1"));
        // The store's earlier keys, such as n and m, are gone, so this write was built on the
        // edited file.
        EXPECT_EQ(dir.Read("p.ini"), text({"[DHCP]", "k=edited", "j=1"}));
    }
}

TEST(Profile, MissingFileGivesDefaultsAndLongValuesAreCut) {
    TempDir dir;
    EXPECT_EQ(GetProfileString(dir.File("none.ini"), "S", "k", "dflt"), "dflt");
    dir.Write("long.ini", "[S]\nk=" + std::string(5000, 'v') + "\n");
    // The last argument caps the returned length: the 5000-character value comes back cut to 2047.
    EXPECT_EQ(GetProfileString(dir.File("long.ini"), "S", "k", "", 2047).size(), 2047u);
}

TEST(Profile, WritesKeepOtherLinesAndLineEnds) {
    TempDir dir;
    dir.Write("w.ini", "; comment\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
    const std::string path = dir.File("w.ini");
    // The section matches without case, and the written key's spelling replaces the old one, so
    // x=1 becomes X=10.
    ASSERT_TRUE(WriteProfileString(path, "a", "X", "10"));
    ASSERT_TRUE(WriteProfileString(path, "A", "z", "3"));
    // New lines keep the file's CRLF ends, and the new section is set off by a blank line.
    ASSERT_TRUE(WriteProfileString(path, "C", "w", "4"));
    EXPECT_EQ(dir.Read("w.ini"), "; comment\r\n[A]\r\nX=10\r\nz=3\r\n\r\n[B]\r\ny=2\r\n\r\n[C]\r\nw=4\r\n");
    ASSERT_TRUE(DeleteProfileKey(path, "B", "y"));
    EXPECT_EQ(GetProfileString(path, "B", "y", "gone"), "gone");
}

// Keys added to an earlier section move the later ones down; lookups must
// keep finding every key, in the first section of a name only.
TEST(Profile, ManyKeysAcrossSectionsStayFindable) {
    TempDir dir;
    // The second [a] repeats [A] without regard to case, and neither reads nor writes may reach
    // it.
    dir.Write("m.ini", "[A]\nfirst=1\n\n[B]\nb=2\n[a]\nlate=ignored\n");
    const std::string path = dir.File("m.ini");
    {
        ProfileBatch batch;
        // With 300 keys per section in one batch, every write to A pushes all of B and the second
        // [a] further down.
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(WriteProfileString(path, "A", "k" + std::to_string(i), std::to_string(i)));
            ASSERT_TRUE(WriteProfileString(path, "B", "K" + std::to_string(i), "b" + std::to_string(i)));
        }
        // Section a with key K7 lands on [A]'s existing k7, and the delete of k3 finds K3 in [B].
        ASSERT_TRUE(WriteProfileString(path, "a", "K7", "seven"));
        ASSERT_TRUE(DeleteProfileKey(path, "B", "k3"));
        ASSERT_TRUE(WriteProfileString(path, "B", "after", "delete"));
    }
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"A", "first", "1"},     {"a", "K0", "0"},       {"A", "k7", "seven"},   {"A", "k299", "299"},
        {"B", "b", "2"},         {"b", "k0", "b0"},      {"B", "k3", "<none>"},  {"B", "K299", "b299"},
        {"B", "after", "delete"}, {"A", "late", "<none>"}, {"A", "k300", "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetProfileString(path, c.section, c.key, "<none>"), c.expected) << c.section << "/" << c.key;
    const std::string text = dir.Read("m.ini");
    // k0 directly follows first=1, so new keys go after the section's last key, not at the end of
    // the file.
    EXPECT_EQ(text.substr(0, text.find("k1=")), "[A]\nfirst=1\nk0=0\n");
    // The blank line between the sections survives, and [B]'s new keys follow its old b=2.
    EXPECT_NE(text.find("k299=299\n\n[B]\nb=2\nK0=b0\n"), std::string::npos);
    // The key added after the delete sits at the end of [B], just before the second [a].
    EXPECT_NE(text.find("after=delete\n[a]\nlate=ignored\n"), std::string::npos);
}

TEST(Profile, SeesChangesMadeByOthersAndBatchesItsOwn) {
    TempDir dir;
    const std::string path = dir.File("c.ini");
    dir.Write("c.ini", "[S]\nk=aa\n");
    EXPECT_EQ(GetProfileString(path, "S", "k", ""), "aa");
    // The file keeps the same size and likely the same second, so noticing the change cannot rest
    // on size or whole-second time alone.
    dir.Write("c.ini", "[S]\nk=bb\n");  // same size, same second
    EXPECT_EQ(GetProfileString(path, "S", "k", ""), "bb");
    {
        ProfileBatch batch;
        for (int i = 0; i < 200; ++i) WriteProfileString(path, "S", "key" + std::to_string(i), std::to_string(i));
        EXPECT_EQ(GetProfileString(path, "S", "key199", ""), "199");  // visible before the flush
        EXPECT_EQ(dir.Read("c.ini"), "[S]\nk=bb\n");                   // not yet on disk
    }
    EXPECT_NE(dir.Read("c.ini").find("key199=199\n"), std::string::npos);
}

TEST(Profile, UnwritableFileIsReportedAndBinaryContentIsHarmless) {
    TempDir dir;
    // A save into a directory that does not exist is reported as a failure.
    EXPECT_FALSE(WriteProfileString(dir.File("missing/dir/x.ini"), "S", "k", "v"));
    std::string junk = "[S]\n";
    // 7919 is odd, so each run of 256 values of i hits every byte value, NUL, CR, LF and brackets
    // included. Only that the read finishes is checked.
    for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
    junk += "\nk=v\n";
    dir.Write("junk.ini", junk);
    EXPECT_NO_FATAL_FAILURE(GetProfileString(dir.File("junk.ini"), "S", "k", ""));
}

// Runs body in a child process with a private mount namespace (so that a
// small file system mounted there is gone with the child); the child's exit
// status, or -1 when the namespace cannot be had.
int InPrivateMounts(const std::function<int()>& body) {
    // Status 200 is reserved for a failed unshare or private remount. Bodies also return it when
    // their own setup fails, which turns such runs into skips.
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(200);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 200) return -1;
    return WEXITSTATUS(status);
}

// Writes zeros to the file until the file system is full.
void FillUp(const std::string& path) {
    // A failed open skips the loop. A write that fails or returns 0, as when space runs out, ends
    // it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    static const char zeros[1024] = {};
    while (fd >= 0 && ::write(fd, zeros, sizeof zeros) > 0) {
    }
    ::close(fd);
}

TEST(Profile, FullDiskKeepsTheOldFileByteForByteAndRetries) {
    TempDir dir;
    int result = InPrivateMounts([&]() {
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) return 200;
        std::string original = "[Quilo]\nQUILO_Services=255\n[DHCP]\n";
        for (int i = 0; i < 900; ++i) original += "DHCP_Lease_" + std::to_string(i) + "DHCP_IP=10.0.0.1\n";
        dir.Write("q.ini", original);  // ~ 29 KiB: the file fits, a second copy beside it does not
        const std::string path = dir.File("q.ini");
        FillUp(dir.File("fill"));
        // Each return code names the check that failed. This save must fail on the full disk.
        if (WriteProfileString(path, "DHCP", "DHCP_Lease_NumLeases", "901")) return 1;
        if (dir.Read("q.ini") != original) return 2;
        if (GetProfileString(path, "DHCP", "DHCP_Lease_NumLeases", "") != "901") return 3;  // kept in memory
        // grep -v succeeds only when some name other than q.ini and fill is listed, meaning a
        // temporary file was left behind.
        if (std::system(("ls " + dir.path() + " | grep -qv -e '^q.ini$' -e '^fill$'").c_str()) == 0) return 4;
        ::unlink(dir.File("fill").c_str());
        // With space freed, this save must also write the lease count kept from the failed save.
        if (!WriteProfileString(path, "DHCP", "DHCP_Lease_0DHCP_IP", "10.0.0.2")) return 5;
        std::string now = dir.Read("q.ini");
        if (now.find("DHCP_Lease_NumLeases=901\n") == std::string::npos) return 6;  // the retry saved both
        if (now.find("DHCP_Lease_0DHCP_IP=10.0.0.2\n") == std::string::npos) return 7;
        ::umount2(dir.path().c_str(), MNT_DETACH);
        return 0;
    });
    if (result < 0) GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(result, 0);
}

TEST(Profile, SavesKeepModeOwnerAndGroupAndNewFilesAre0600) {
    TempDir dir;
    const std::string path = dir.File("p.ini");
    dir.Write("p.ini", "[S]\npassword=secret\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    // As root, the file is first handed to another owner and group, which the save must keep.
    if (root) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(WriteProfileString(path, "S", "k", "v"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) EXPECT_EQ(st.st_uid, 65534u);
    if (root) EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_NE(dir.Read("p.ini").find("k=v"), std::string::npos);

    // A wider mode set between saves is kept as well.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(WriteProfileString(path, "S", "k", "w"));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Files the store creates, whether by a write or by truncation, start at 0600.
    ASSERT_TRUE(WriteProfileString(dir.File("new.ini"), "S", "k", "v"));
    ASSERT_EQ(::stat(dir.File("new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(TruncateProfile(dir.File("empty.ini")));
    ASSERT_EQ(::stat(dir.File("empty.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Profile, ALinkedFileIsReplacedAndTheLinkKept) {
    TempDir dir;
    ::mkdir(dir.File("real").c_str(), 0700);
    dir.Write("real/q.ini", "[S]\nk=1\n");
    ASSERT_EQ(::symlink("real/q.ini", dir.File("link.ini").c_str()), 0);
    // The save goes through the link to real/q.ini, and the link must stay a link instead of
    // becoming a regular file.
    ASSERT_TRUE(WriteProfileString(dir.File("link.ini"), "S", "k", "2"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.File("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.Read("real/q.ini"), "[S]\nk=2\n");
}

TEST(Profile, AnUnwritableFileIsLeftAloneAndTheChangeKeptForTheRetry) {
    TempDir dir;
    int result = InPrivateMounts([&]() {
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) return 200;
        const std::string path = dir.File("q.ini");
        dir.Write("q.ini", "[S]\nk=1\n");
        // Remounting read-only after the file is written makes every save fail.
        if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 200;
        if (WriteProfileString(path, "S", "k", "2")) return 1;
        if (dir.Read("q.ini") != "[S]\nk=1\n") return 2;
        if (GetProfileString(path, "S", "k", "") != "2") return 3;
        // A second refused write must join the first in memory.
        if (WriteProfileString(path, "S", "j", "3")) return 4;
        if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT, nullptr) != 0) return 200;
        if (!WriteProfileString(path, "S", "i", "4")) return 5;
        // The first save that succeeds writes all three pending keys, in the order they were made.
        if (dir.Read("q.ini") != "[S]\nk=2\nj=3\ni=4\n") return 6;
        ::umount2(dir.path().c_str(), MNT_DETACH);
        return 0;
    });
    if (result < 0) GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace quilo
