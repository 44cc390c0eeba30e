/*
 * Round-trips members through Write7zArchive and Extract7zArchive with each coder, extracting into
 * temporary directories and checking which members a regular expression selects, what reaches the
 * disk and what is refused. Extraction returns the number of files written, or -1 with a reason in
 * the error string when the archive is damaged or the target directory is missing. The sample set
 * mixes highly repetitive text, incompressible noise, a nested path and an empty file, so every
 * archive exercises compression, subdirectories and the empty-member case at once.
 */
#include "archive/seven_zip.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "testkit/test_environment.h"

namespace quilo {
namespace {

using quilo::test::TempDir;

// The generator is seeded, so one seed always gives the same bytes; the 300000-byte member can
// therefore be rebuilt for comparison, and because it is noise it barely compresses. The
// damaged-archive test reuses it with another seed as junk input.
std::string NoiseText(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
}

// The checks call this again to get the expected content, which only works because NoiseText is
// deterministic. Member 0 is 20000 copies of a 15-byte line, which is 300000 bytes.
std::vector<ArchiveMember> SampleMembers() {
    std::string repeated;
    for (int i = 0; i < 20000; ++i) repeated += "00:00:0C\tCisco\n";
    return {{"Quilo.evc", repeated},
            {"boot/pxe/loader.0", NoiseText(300000, 7)},
            {"boot/readme.txt", "read me\n"},
            {"empty.bin", ""}};
}

class SevenZipCoders : public ::testing::TestWithParam<SevenZipCoder> {};

TEST_P(SevenZipCoders, ExtractsOnlyMatchingMembersWithTheirContent) {
    std::string error;
    std::vector<uint8_t> archive = Write7zArchive(SampleMembers(), GetParam(), &error);
    ASSERT_FALSE(archive.empty()) << error;
    // The repeated text must actually have been compressed.
    EXPECT_LT(archive.size(), 300000u + 20000u * 15 / 2);

    TempDir dir;
    // Only the two members under boot/ match. The root members stay unwritten.
    EXPECT_EQ(Extract7zArchive(archive, Regex("(?i)boot/.*"), dir.path(), &error), 2) << error;
    EXPECT_EQ(dir.Read("boot/pxe/loader.0"), SampleMembers()[1].content);
    EXPECT_EQ(dir.Read("boot/readme.txt"), "read me\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("Quilo.evc")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("empty.bin")));

    // The pattern is matched against the whole path, not searched in it.
    EXPECT_EQ(Extract7zArchive(archive, Regex("Quilo"), dir.path(), &error), 0);
    // The alternation selects exactly the two root members. This extraction goes into the
    // directory that already holds the boot files.
    EXPECT_EQ(Extract7zArchive(archive, Regex("Quilo\\.evc|empty\\.bin"), dir.path(), &error), 2);
    EXPECT_EQ(dir.Read("Quilo.evc"), SampleMembers()[0].content);
    EXPECT_TRUE(std::filesystem::exists(dir.File("empty.bin")));
    // An empty member is still written, as a zero-length file, and it is counted.
    EXPECT_EQ(std::filesystem::file_size(dir.File("empty.bin")), 0u);
}

// The name generator turns each coder into a readable suffix, so a failing instance is reported as
// Lzma or Lzma2.
INSTANTIATE_TEST_SUITE_P(Coders, SevenZipCoders, ::testing::Values(SevenZipCoder::Lzma, SevenZipCoder::Lzma2),
                         [](const auto& info) { return info.param == SevenZipCoder::Lzma ? "Lzma" : "Lzma2"; });

TEST(SevenZip, ReplacesExistingFilesEvenReadOnlyOnes) {
    std::vector<uint8_t> archive = Write7zArchive({{"Quilo.evc", "new content\n"}}, SevenZipCoder::Lzma);
    ASSERT_FALSE(archive.empty());
    TempDir dir;
    // The old content is longer than the new, so an in-place overwrite would leave a tail behind.
    // The 0444 mode below shows that a read-only target does not block the replacement.
    dir.Write("Quilo.evc", "a longer old content that must disappear entirely\n");
    ::chmod(dir.File("Quilo.evc").c_str(), 0444);
    ASSERT_EQ(Extract7zArchive(archive, Regex(".*"), dir.path()), 1);
    EXPECT_EQ(dir.Read("Quilo.evc"), "new content\n");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SevenZip, MembersThatWouldLeaveTheDirectoryAreSkipped) {
    std::vector<uint8_t> archive = Write7zArchive(
        {{"../escaped.txt", "x"}, {"a/../../escaped2.txt", "x"}, {"inside.txt", "ok"}}, SevenZipCoder::Lzma2);
    ASSERT_FALSE(archive.empty());
    TempDir parent;
    // Extracting into a subdirectory leaves a parent directory where an escaped file would land,
    // so its absence can be checked.
    std::string target = parent.File("target");
    std::filesystem::create_directory(target);
    // Only inside.txt is counted. A leading ".." is refused, and so is a ".." that climbs back
    // past its own subdirectory.
    EXPECT_EQ(Extract7zArchive(archive, Regex(".*"), target), 1);
    EXPECT_TRUE(std::filesystem::exists(target + "/inside.txt"));
    EXPECT_FALSE(std::filesystem::exists(parent.File("escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(parent.File("escaped2.txt")));
}

TEST(SevenZip, DamagedArchivesFailWithAReason) {
    std::vector<uint8_t> good = Write7zArchive(SampleMembers(), SevenZipCoder::Lzma);
    ASSERT_GT(good.size(), 1000u);
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> flipped = good;
    // Starting at offset 64, every 97th byte is flipped. This damages headers and compressed data
    // while keeping the length the same.
    for (size_t i = 64; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;
    std::string junkText = NoiseText(4096, 3);
    std::vector<uint8_t> junk(junkText.begin(), junkText.end());
    std::vector<uint8_t> empty;

    // Each input must yield -1 together with a non-empty reason, never a partial count.
    for (const auto* input : {&truncated, &flipped, &junk, &empty}) {
        TempDir dir;
        std::string error;
        EXPECT_EQ(Extract7zArchive(*input, Regex(".*"), dir.path(), &error), -1);
        EXPECT_FALSE(error.empty());
    }
}

TEST(SevenZip, MissingTargetDirectoryIsAnError) {
    std::vector<uint8_t> archive = Write7zArchive({{"x.txt", "x"}}, SevenZipCoder::Lzma);
    std::string error;
    EXPECT_EQ(Extract7zArchive(archive, Regex(".*"), "/nonexistent-quilo-dir/sub", &error), -1);
    // The message must name the directory that could not be found.
    EXPECT_NE(error.find("nonexistent-quilo-dir"), std::string::npos);
}

}  // namespace
}  // namespace quilo
