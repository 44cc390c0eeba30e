// The INF reader: encodings, sections, lines and fields, string
// substitution, and the bounds that keep hostile files harmless.
#include "platform/inf_file.h"

#include <gtest/gtest.h>

namespace quilo {
namespace {

// Builds UTF-16 little-endian text with a byte order mark by following each byte with a zero,
// which is right only for single-byte characters.
std::string Utf16(const std::string& text) {
    std::string out = "\xFF\xFE";
    for (char c : text) out += std::string{c, '\0'};
    return out;
}

// A line splits at its first "=" into a key and values, and values split at commas and are trimmed
// unless quoted. A doubled quote is a literal quote, ";" outside quotes ends the line, an unclosed
// quote runs to the end, and quoted and unquoted parts join. Without "=", the key is empty.
TEST(InfFile, FieldsOfOneLine) {
    const struct {
        const char* line;
        bool hasKey;
        std::vector<std::string> fields;  // key, then values
    } cases[] = {
        {"key = a, b ,c", true, {"key", "a", "b", "c"}},
        {"a, b", false, {"", "a", "b"}},
        {"e100b.sys,,,2", false, {"", "e100b.sys", "", "", "2"}},
        {"k = \"  quoted, kept  \" , x", true, {"k", "  quoted, kept  ", "x"}},
        {"k = \"say \"\"hi\"\"\"", true, {"k", "say \"hi\""}},
        {"k = a ; comment, with comma", true, {"k", "a"}},
        {"k = \"a ; not a comment\"", true, {"k", "a ; not a comment"}},
        {"k = a = b", true, {"k", "a = b"}},
        {"k = \"open quote", true, {"k", "open quote"}},
        {"\"quoted key\" = v", true, {"quoted key", "v"}},
        {"k = x\"y\"z", true, {"k", "xyz"}},
        {"k =", true, {"k", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Section names match in any case, so [S] is found as "s".
        const auto inf = InfFile::Parse(std::string("[S]\n") + c.line + "\n");
        ASSERT_TRUE(inf);
        const auto* lines = inf->Section("s");
        ASSERT_TRUE(lines);
        ASSERT_EQ(lines->size(), 1u);
        EXPECT_EQ((*lines)[0].hasKey, c.hasKey);
        EXPECT_EQ((*lines)[0].fields, c.fields);
    }
}

TEST(InfFile, SectionsContinuationsAndStrings) {
    // Lines before the first section are dropped, a trailing backslash joins the next line, and
    // comments and blank lines are skipped. %name% is replaced from [Strings], %% becomes %, and
    // unknown names or a lone % stay as written.
    const std::string text =
        "ignored = before any section\r\n"
        "[Models]\r\n"
        "%Card% = Install, \\\r\n"
        "     PCI\\VEN_8086&DEV_1229   \r\n"
        "; only a comment\r\n"
        "\r\n"
        "[Other]\r\n"
        "x = 1\r\n"
        "[MODELS]\r\n"
        "%card%%% = 100%%, %Unknown%, %Self%, 50%\r\n"
        "[Strings]\r\n"
        "Card = \"Intel %Self%\"\r\n"
        "Self = \"%Self%\"\r\n";
    const auto inf = InfFile::Parse(text);
    ASSERT_TRUE(inf);
    EXPECT_FALSE(inf->HasSection(""));
    const auto* models = inf->Section("models");
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 2u) << "repeated sections are joined in file order";
    EXPECT_EQ((*models)[0].fields, (std::vector<std::string>{"Intel %Self%", "Install", "PCI\\VEN_8086&DEV_1229"}))
        << "one pass: replaced text is not replaced again";
    EXPECT_EQ((*models)[1].fields, (std::vector<std::string>{"Intel %Self%%", "100%", "%Unknown%", "%Self%", "50%"}));
    // FindLine matches the key after substitution, in any case, or takes a line index, and gives
    // no value past the last line.
    EXPECT_EQ(inf->FindLine("Models", "intel %self%"), 0u);
    EXPECT_EQ(inf->FindLine("Models", 1), 1u);
    EXPECT_FALSE(inf->FindLine("Models", 2));
    EXPECT_EQ(inf->FieldCount("Models", 1), 4u);
    // A field index past the end gives empty text.
    EXPECT_EQ(inf->Field("Models", 1, 9), "");
    EXPECT_EQ(inf->Value("other", "X"), "1");
    EXPECT_FALSE(inf->Value("missing", "x"));
}

TEST(InfFile, EncodingsAndClass) {
    const std::string net =
        "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n[Strings]\r\nName=\"caf\xe9\"\r\n";
    // Plain bytes, a UTF-8 byte order mark, UTF-16, and UTF-16 with an odd trailing byte all parse
    // alike, and the 0xE9 byte survives as one byte in each.
    for (const std::string& bytes : {net, std::string("\xEF\xBB\xBF") + net, Utf16(net), Utf16(net) + "x"}) {
        const auto inf = InfFile::Parse(bytes);
        ASSERT_TRUE(inf);
        EXPECT_TRUE(inf->IsWindowsInfOfClass("net"));
        EXPECT_EQ(inf->Value("Strings", "Name"), "caf\xe9");
    }
    // A character beyond one byte reads as "?".
    std::string wide = Utf16("[S]\r\nk=ab\r\n");
    // The last character of "ab" is turned into a code unit above 0xFF, which reads back as "?".
    wide[wide.size() - 6] = '\x20';
    wide[wide.size() - 5] = '\x26';
    EXPECT_EQ(InfFile::Parse(wide)->Value("S", "k"), "a?");
    // The class test needs the $Windows NT$ signature, so $Windows 95$ and $Chicago$ fail even
    // where the class would match.
    EXPECT_FALSE(InfFile::Parse("[Version]\nSignature=$Windows 95$\nClass=Net\n")->IsWindowsInfOfClass("Net"));
    EXPECT_FALSE(InfFile::Parse("[Version]\nSignature=$Chicago$\nClass=Display\n")->IsWindowsInfOfClass("Net"));
}

TEST(InfFile, HostileInput) {
    // An over-long line is dropped, the lines after it are read.
    const std::string longLine(200 * 1024, 'x');
    // The 200 KiB line is over the line limit, so after=1 is the only line kept in S.
    auto inf = InfFile::Parse("[S]\nk=" + longLine + "\nafter=1\n");
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->Section("S")->size(), 1u);
    EXPECT_EQ(inf->Value("S", "after"), "1");
    // A long header too.
    inf = InfFile::Parse("[" + longLine + "]\n[S]\nk=1\n");
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->Value("S", "k"), "1");
    // Fields per line are bounded.
    std::string many = "[S]\nk=";
    for (int i = 0; i < 1000; ++i) many += "a,";
    // A thousand values stop at kMaxInfFields.
    EXPECT_EQ(InfFile::Parse(many)->FieldCount("S", 0), InfFile::kMaxInfFields);
    // NUL bytes, unclosed headers, a backslash at the very end.
    inf = InfFile::Parse(std::string("[S]\nk=a\0b\n[Unclosed\nz=1\nend=\\", 30));
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->Value("S", "k"), std::string("a\0b", 3));
    EXPECT_EQ(inf->Value("S", "z"), "1") << "the unclosed header is ignored";
    // Text one byte over kMaxInfSize is refused, and Parse gives no result.
    EXPECT_FALSE(InfFile::Parse(std::string(InfFile::kMaxInfSize + 1, ' ')));
}

}  // namespace
}  // namespace quilo
