#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilo {

// A compiled Perl-style pattern. Matching is on bytes; "(?i)" inside the
// pattern switches case-insensitivity on for the rest of its group.
class Regex {
public:
    // A pattern that does not compile yields an object whose valid() is false
    // and which matches nothing.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool valid() const { return code_ != nullptr; }
    const std::string& error() const { return error_; }

    // True if the whole text matches.
    bool FullMatch(std::string_view text) const;
    // Length of the match anchored at the start of the text, if there is one.
    std::optional<size_t> PrefixMatch(std::string_view text) const;
    // Position and length of the first match anywhere in the text.
    std::optional<std::pair<size_t, size_t>> Search(std::string_view text, size_t from = 0) const;

private:
    std::optional<std::pair<size_t, size_t>> Run(std::string_view text, size_t from, unsigned options) const;
    struct Code;
    Code* code_ = nullptr;
    std::string error_;
};

}  // namespace quilo
