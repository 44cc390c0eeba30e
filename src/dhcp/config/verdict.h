#pragma once
#include <string>
#include <utility>

namespace quilo {

// Outcome of a DHCP settings validator: accepted, or refused with the exact
// text the console shows to the user. Validators never log.
struct Verdict {
    bool ok = true;
    std::string message;  // empty when accepted

    static Verdict Accept() { return {}; }
    static Verdict Refuse(std::string text) { return {false, std::move(text)}; }
    explicit operator bool() const { return ok; }
};

}  // namespace quilo
