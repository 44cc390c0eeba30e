// Wraps a compiled 8-bit PCRE2 pattern; the width macro has to come before pcre2.h to select those
// functions. The constructor compiles the pattern or keeps the error text, the private Code holder
// owns the pcre2_code, and FullMatch, PrefixMatch and Search all go through Run, each with its own
// anchoring flags.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex/regex.h"

#include <pcre2.h>

namespace quilo {

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                                     &errorCode, &errorOffset, nullptr);
    // On failure code_ stays null, so valid() is false and Run matches nothing.
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        error_ = reinterpret_cast<const char*>(message);
        return;
    }
    code_ = new Code{code};
}

Regex::~Regex() { delete code_; }

// The moved-from object is left with no code, hence invalid, and its destructor deletes nothing.
Regex::Regex(Regex&& other) noexcept : code_(other.code_), error_(std::move(other.error_)) {
    other.code_ = nullptr;
}

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        delete code_;
        code_ = other.code_;
        other.code_ = nullptr;
        error_ = std::move(other.error_);
    }
    return *this;
}

std::optional<std::pair<size_t, size_t>> Regex::Run(std::string_view text, size_t from, unsigned options) const {
    if (!code_ || from > text.size()) return std::nullopt;
    // Match data is made and freed on each call, so matching changes no state held by the const
    // object.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    if (!data) return std::nullopt;
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options,
                         data, nullptr);
    std::optional<std::pair<size_t, size_t>> result;
    if (rc >= 0) {
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        // Offsets 0 and 1 of the ovector are the start and end of the whole match; the pair holds
        // the start and the length.
        result = std::make_pair(static_cast<size_t>(ovector[0]), static_cast<size_t>(ovector[1] - ovector[0]));
    }
    pcre2_match_data_free(data);
    return result;
}

bool Regex::FullMatch(std::string_view text) const {
    return Run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED).has_value();
}

std::optional<size_t> Regex::PrefixMatch(std::string_view text) const {
    auto match = Run(text, 0, PCRE2_ANCHORED);
    if (!match) return std::nullopt;
    return match->second;
}

std::optional<std::pair<size_t, size_t>> Regex::Search(std::string_view text, size_t from) const {
    return Run(text, from, 0);
}

}  // namespace quilo
