#include "platform/inf_file.h"

#include <algorithm>
#include <array>

namespace quilo {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string LowerText(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = Lower(c);
    return lower;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text as one byte per character. UTF-16LE (with its mark) keeps the
// characters below 256 and shows the others as "?", which is what an ANSI
// reader of such a file gets; an odd last byte is dropped.
std::string DecodeText(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::string text;
        text.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const unsigned unit = bytes[i] | (bytes[i + 1] << 8);
            text.push_back(unit < 0x100 ? static_cast<char>(unit) : '?');
        }
        return text;
    }
    size_t start = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
    return std::string(reinterpret_cast<const char*>(bytes.data()) + start, bytes.size() - start);
}

// Cuts the text into lines and fields. One logical line at a time; the
// position is left at the start of the next physical line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}
    bool AtEnd() const { return pos_ >= text_.size(); }

    // Reads the next logical line. Returns false when the line was dropped
    // (too long); `section` is set when the line is a section header.
    bool Read(InfFile::Line& line, std::optional<std::string>& section) {
        line = {};
        section.reset();
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == '[') return ReadHeader(section);
        return ReadFields(line);
    }

private:
    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    }
    void SkipToNextLine() {
        const size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    }
    bool AtLineEnd(size_t at) const { return at >= text_.size() || text_[at] == '\n' || text_[at] == '\r'; }

    bool ReadHeader(std::optional<std::string>& section) {
        const size_t start = pos_ + 1;
        size_t end = start;
        while (!AtLineEnd(end) && text_[end] != ']') ++end;
        if (end - start > InfFile::kMaxInfLine) {
            SkipToNextLine();
            return false;
        }
        // An unclosed header names nothing; its line is ignored.
        if (!AtLineEnd(end)) section = std::string(text_.substr(start, end - start));
        SkipToNextLine();
        return true;
    }

    // A backslash followed by nothing but blanks up to the line end joins
    // the next physical line.
    bool IsContinuation(size_t at) const {
        size_t next = at + 1;
        while (next < text_.size() && IsBlank(text_[next])) ++next;
        return AtLineEnd(next);
    }

    void EndField(InfFile::Line& line) {
        // Blanks after the last quoted character are trimmed; quoted ones stay.
        size_t length = field_.size();
        while (length > kept_ && IsBlank(field_[length - 1])) --length;
        field_.resize(length);
        if (line.fields.size() < InfFile::kMaxInfFields + 1) line.fields.push_back(std::move(field_));
        field_.clear();
        kept_ = 0;
    }

    // Fields as they come; a "=" after the first one makes that one the key.
    bool ReadFields(InfFile::Line& line) {
        field_.clear();
        kept_ = 0;
        bool quoted = false;
        bool sawContent = false;
        size_t length = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // A line end also ends an open quote.
            if (c == '\n' || c == '\r') break;
            if (++length > InfFile::kMaxInfLine) {
                SkipToNextLine();
                return false;
            }
            ++pos_;
            if (quoted) {
                if (c != '"') {
                    field_.push_back(c);
                    // The quoted text up to its closing quote or the line end.
                    size_t end = pos_;
                    const size_t stop = std::min(text_.size(), pos_ + (InfFile::kMaxInfLine - length));
                    while (end < stop && text_[end] != '"' && text_[end] != '\n' && text_[end] != '\r') ++end;
                    field_.append(text_.data() + pos_, end - pos_);
                    length += end - pos_;
                    pos_ = end;
                } else if (pos_ < text_.size() && text_[pos_] == '"') {
                    field_.push_back('"');
                    ++pos_;
                } else {
                    quoted = false;
                }
                kept_ = field_.size();
                continue;
            }
            if (c == ';') {
                while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
                break;
            }
            if (c == '\\' && IsContinuation(pos_ - 1)) {
                // Skip the blanks, the line end (CR LF, LF or CR) and the
                // next line's leading blanks.
                SkipBlanksInLine();
                if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
                if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
                SkipBlanksInLine();
                continue;
            }
            sawContent = true;
            if (c == '"') {
                quoted = true;
                kept_ = field_.size();
                continue;
            }
            if (c == '=' && !line.hasKey && line.fields.empty()) {
                EndField(line);
                line.hasKey = true;
                SkipBlanksInLine();
                continue;
            }
            if (c == ',') {
                EndField(line);
                SkipBlanksInLine();
                continue;
            }
            if (IsBlank(c) && field_.empty() && kept_ == 0) continue;
            field_.push_back(c);
            // The run of ordinary characters that follows goes in at once.
            const size_t run = OrdinaryRun(pos_, InfFile::kMaxInfLine - length);
            field_.append(text_.data() + pos_, run);
            pos_ += run;
            length += run;
        }
        if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        if (!sawContent) {
            line.fields.clear();  // an empty or comment-only line
            return true;
        }
        EndField(line);
        // A bare line has an empty key; its first field is value 1.
        if (!line.hasKey) line.fields.insert(line.fields.begin(), std::string());
        return true;
    }

    // Characters from `at` on that need no decision (no quote, comment,
    // separator, line end or backslash), at most `limit`.
    size_t OrdinaryRun(size_t at, size_t limit) const {
        static const auto kSpecial = [] {
            std::array<bool, 256> special{};
            for (unsigned char c : std::string_view("\n\r\"\\;=,")) special[c] = true;
            return special;
        }();
        size_t end = at;
        const size_t stop = std::min(text_.size(), at + limit);
        while (end < stop && !kSpecial[static_cast<unsigned char>(text_[end])]) ++end;
        return end - at;
    }

    void SkipBlanksInLine() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string field_;
    size_t kept_ = 0;  // characters of field_ that trimming must keep
};

// One pass of "%name%" replacement; replaced text is not scanned again.
std::string Substitute(const std::string& text, const std::unordered_map<std::string, std::string>& strings) {
    if (text.find('%') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out.push_back(text[i++]);
            continue;
        }
        const size_t close = text.find('%', i + 1);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        if (close == i + 1) {
            out.push_back('%');
            i = close + 1;
            continue;
        }
        const auto found = strings.find(LowerText(std::string_view(text).substr(i + 1, close - i - 1)));
        if (found == strings.end()) {
            // Unknown: kept as written, and the closing "%" may open the next name.
            out.append(text, i, close - i);
            i = close;
            continue;
        }
        out += found->second;
        i = close + 1;
    }
    return out;
}

const std::string kEmpty;

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::optional<InfFile> InfFile::Parse(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxInfSize) return std::nullopt;
    const std::string text = DecodeText(bytes);
    InfFile inf;
    LineReader reader(text);
    std::vector<Line>* current = nullptr;
    Line line;
    std::optional<std::string> header;
    while (!reader.AtEnd()) {
        if (!reader.Read(line, header)) continue;
        if (header) {
            current = &inf.sections_[LowerText(*header)];
            continue;
        }
        if (current && !line.fields.empty()) current->push_back(std::move(line));
    }
    std::unordered_map<std::string, std::string> strings;
    if (auto it = inf.sections_.find("strings"); it != inf.sections_.end())
        for (const Line& l : it->second)
            if (l.hasKey && l.fields.size() > 1) strings.emplace(LowerText(l.fields[0]), l.fields[1]);
    if (strings.empty()) return inf;
    for (auto& [name, lines] : inf.sections_) {
        if (name == "strings") continue;
        for (Line& l : lines)
            for (std::string& field : l.fields)
                if (field.find('%') != std::string::npos) field = Substitute(field, strings);
    }
    return inf;
}

const std::vector<InfFile::Line>* InfFile::Section(std::string_view section) const {
    const auto it = sections_.find(LowerText(section));
    return it == sections_.end() ? nullptr : &it->second;
}

std::optional<size_t> InfFile::FindLine(std::string_view section, size_t from) const {
    const auto* lines = Section(section);
    if (!lines || from >= lines->size()) return std::nullopt;
    return from;
}

std::optional<size_t> InfFile::FindLine(std::string_view section, std::string_view key, size_t from) const {
    const auto* lines = Section(section);
    if (!lines) return std::nullopt;
    for (size_t i = from; i < lines->size(); ++i)
        if ((*lines)[i].hasKey && EqualNoCase((*lines)[i].fields[0], key)) return i;
    return std::nullopt;
}

const std::string& InfFile::Field(std::string_view section, size_t line, size_t index) const {
    const auto* lines = Section(section);
    if (!lines || line >= lines->size() || index >= (*lines)[line].fields.size()) return kEmpty;
    return (*lines)[line].fields[index];
}

size_t InfFile::FieldCount(std::string_view section, size_t line) const {
    const auto* lines = Section(section);
    if (!lines || line >= lines->size()) return 0;
    return (*lines)[line].fields.size() - 1;
}

std::optional<std::string> InfFile::Value(std::string_view section, std::string_view key) const {
    const auto line = FindLine(section, key);
    if (!line) return std::nullopt;
    return Field(section, *line, 1);
}

bool InfFile::IsWindowsInfOfClass(std::string_view className) const {
    const auto signature = Value("Version", "Signature");
    if (!signature || (!EqualNoCase(*signature, "$Windows NT$") && !EqualNoCase(*signature, "$Chicago$")))
        return false;
    const auto inClass = Value("Version", "Class");
    return inClass && EqualNoCase(*inClass, className);
}

}  // namespace quilo
