#pragma once
#include <cstdint>
#include <string>

namespace quilo::test {

// Tiny UEFI applications made for the test with the mingw-w64 binutils (an
// entry point that returns, plus resources compiled from a .rc file): the
// stand-ins for Windows boot managers.
struct PeFixtureSpec {
    uint64_t version = 0;   // FILEVERSION, most significant part first; 0: no version resource
    bool mui = true;        // resource 1 of type "MUI"
    bool styleSheet = true; // resource BOOTMGR.XSL of type 23
};

// Builds the program and returns its bytes; fails the calling test (and
// returns "") when the tools are missing or fail.
std::string BuildPeFixture(const PeFixtureSpec& spec);

}  // namespace quilo::test
