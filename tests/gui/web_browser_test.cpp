// The web console in Debian's chromium against a real quilo, in a network
// namespace of its own (see web_browser.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testkit/test_environment.h"

namespace quilo {
namespace {

// Each precondition that is not met skips the test instead of failing it: ctest supplies the build
// directory, and the script needs root, both built programs and the listed tools.
TEST(WebBrowser, TransfersServicesAndRestart) {
    const char* build = std::getenv("QUILO_TEST_BINARY_DIR");
    if (!build) GTEST_SKIP() << "run through ctest";
    const std::string here = __FILE__;
    // The script is found beside this source file through __FILE__.
    const std::string script = here.substr(0, here.rfind('/') + 1) + "web_browser.py";
    const std::string quilo = std::string(build) + "/src/app/quilo";
    const std::string console = std::string(build) + "/src/app/quilo-console";
    if (::geteuid() != 0 || ::access(quilo.c_str(), X_OK) != 0 || ::access(console.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs root, " << quilo << " and " << console;
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3", "/usr/bin/tftp"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << "missing " << tool << " (scripts/test-packages.txt)";
    test::TempDir dir;
    const std::string output = dir.File("browser.txt");
    // unshare -n runs the script in an empty network namespace of its own; all its output goes to
    // a file, which is shown only when the exit status is nonzero.
    const int status = test::RunCommand("unshare -n /usr/bin/python3 " + script + " " + quilo + " " + console +
                                        " > " + output + " 2>&1");
    EXPECT_EQ(status, 0) << dir.Read("browser.txt");
}

}  // namespace
}  // namespace quilo
