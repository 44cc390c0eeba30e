#include "platform/profile.h"

#include <gtest/gtest.h>

#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::TempDir;

TEST(Profile, ReadsWithTheClassicRules) {
    TempDir dir;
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

TEST(Profile, MissingFileGivesDefaultsAndLongValuesAreCut) {
    TempDir dir;
    EXPECT_EQ(GetProfileString(dir.File("none.ini"), "S", "k", "dflt"), "dflt");
    dir.Write("long.ini", "[S]\nk=" + std::string(5000, 'v') + "\n");
    EXPECT_EQ(GetProfileString(dir.File("long.ini"), "S", "k", "", 2047).size(), 2047u);
}

TEST(Profile, WritesKeepOtherLinesAndLineEnds) {
    TempDir dir;
    dir.Write("w.ini", "; comment\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
    const std::string path = dir.File("w.ini");
    ASSERT_TRUE(WriteProfileString(path, "a", "X", "10"));
    ASSERT_TRUE(WriteProfileString(path, "A", "z", "3"));
    ASSERT_TRUE(WriteProfileString(path, "C", "w", "4"));
    EXPECT_EQ(dir.Read("w.ini"), "; comment\r\n[A]\r\nX=10\r\nz=3\r\n\r\n[B]\r\ny=2\r\n\r\n[C]\r\nw=4\r\n");
    ASSERT_TRUE(DeleteProfileKey(path, "B", "y"));
    EXPECT_EQ(GetProfileString(path, "B", "y", "gone"), "gone");
}

// Keys added to an earlier section move the later ones down; lookups must
// keep finding every key, in the first section of a name only.
TEST(Profile, ManyKeysAcrossSectionsStayFindable) {
    TempDir dir;
    dir.Write("m.ini", "[A]\nfirst=1\n\n[B]\nb=2\n[a]\nlate=ignored\n");
    const std::string path = dir.File("m.ini");
    {
        ProfileBatch batch;
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(WriteProfileString(path, "A", "k" + std::to_string(i), std::to_string(i)));
            ASSERT_TRUE(WriteProfileString(path, "B", "K" + std::to_string(i), "b" + std::to_string(i)));
        }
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
    EXPECT_EQ(text.substr(0, text.find("k1=")), "[A]\nfirst=1\nk0=0\n");
    EXPECT_NE(text.find("k299=299\n\n[B]\nb=2\nK0=b0\n"), std::string::npos);
    EXPECT_NE(text.find("after=delete\n[a]\nlate=ignored\n"), std::string::npos);
}

TEST(Profile, SeesChangesMadeByOthersAndBatchesItsOwn) {
    TempDir dir;
    const std::string path = dir.File("c.ini");
    dir.Write("c.ini", "[S]\nk=aa\n");
    EXPECT_EQ(GetProfileString(path, "S", "k", ""), "aa");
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
    EXPECT_FALSE(WriteProfileString(dir.File("missing/dir/x.ini"), "S", "k", "v"));
    std::string junk = "[S]\n";
    for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
    junk += "\nk=v\n";
    dir.Write("junk.ini", junk);
    EXPECT_NO_FATAL_FAILURE(GetProfileString(dir.File("junk.ini"), "S", "k", ""));
}

}  // namespace
}  // namespace quilo
