#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilo {

// Reader for Windows setup information files (INF), with the reading rules
// Windows setup applies to them:
// - UTF-16LE text with its byte-order mark is converted (characters outside
//   one byte become "?", as an ANSI reader sees them); a UTF-8 mark is
//   skipped; any other file is taken as ANSI bytes;
// - "[name]" opens a section; names compare without regard to case, and a
//   section that appears twice is one section, its lines joined in file order;
// - a line is "key = f1, f2, ..." or bare fields "f1, f2, ..."; field 0 is
//   the key (empty on a bare line) and fields 1.. the values;
// - ";" starts a comment outside quotes; inside quotes "" is one quote; a
//   trailing "\" joins the next line; blanks around fields are trimmed while
//   quoted text keeps its own;
// - "%name%" is replaced from [Strings] (name without regard to case) in one
//   pass; "%%" is "%"; an unknown name stays as written.
// Hostile input is bounded: a file above kMaxInfSize is refused, a line above
// kMaxInfLine characters is dropped (the rest of the file is read), a line
// keeps at most kMaxInfFields fields.
class InfFile {
public:
    static constexpr size_t kMaxInfSize = 8u << 20;
    static constexpr size_t kMaxInfLine = 4096;
    static constexpr size_t kMaxInfFields = 64;

    struct Line {
        bool hasKey = false;
        std::vector<std::string> fields;  // [0] the key ("" without one), then the values
    };

    // Parses the content of an INF file; none when it is larger than kMaxInfSize.
    static std::optional<InfFile> Parse(std::span<const uint8_t> bytes);
    static std::optional<InfFile> Parse(std::string_view bytes) {
        return Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }

    bool HasSection(std::string_view section) const { return Section(section) != nullptr; }
    // The lines of a section in file order; none when the section is absent.
    const std::vector<Line>* Section(std::string_view section) const;
    // Index of the first line of the section, or of the first whose key equals
    // `key` (without regard to case), at or after `from`; none when there is none.
    std::optional<size_t> FindLine(std::string_view section, size_t from = 0) const;
    std::optional<size_t> FindLine(std::string_view section, std::string_view key, size_t from = 0) const;
    // Field `index` of a line (0 is the key); "" when the line has fewer.
    const std::string& Field(std::string_view section, size_t line, size_t index) const;
    size_t FieldCount(std::string_view section, size_t line) const;  // values, key excluded
    // First value of the first line whose key is `key`; none without that line.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;

    // An INF of Windows NT family (a [Version] Signature of "$Windows NT$" or
    // "$Chicago$", either case) whose [Version] Class is `className`.
    bool IsWindowsInfOfClass(std::string_view className) const;

private:
    std::unordered_map<std::string, std::vector<Line>> sections_;  // keyed by lower-case name
};

// ASCII comparison without regard to case.
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace quilo
