// The quilo program's FTP service against curl, lftp, wget and Python's
// ftplib, in a network namespace of its own (see ftp_real_clients.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testkit/test_environment.h"

namespace quilo {
namespace {

TEST(FtpRealClients, CurlLftpWgetAndFtplib) {
    const char* build = std::getenv("QUILO_TEST_BINARY_DIR");
    if (!build) GTEST_SKIP() << "run through ctest";
    // The script lies beside this file.
    const std::string here = __FILE__;
    const std::string script = here.substr(0, here.rfind('/') + 1) + "ftp_real_clients.py";
    const std::string binary = std::string(build) + "/src/app/quilo";
    if (::geteuid() != 0 || ::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << "needs root and " << binary;
    for (const char* tool : {"/usr/bin/curl", "/usr/bin/lftp", "/usr/bin/wget", "/usr/bin/python3"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << "missing " << tool << " (scripts/test-packages.txt)";
    test::TempDir dir;
    const std::string output = dir.File("clients.txt");
    const int status =
        test::RunCommand("unshare -n /usr/bin/python3 " + script + " " + binary + " > " + output + " 2>&1");
    EXPECT_EQ(status, 0) << dir.Read("clients.txt");
}

}  // namespace
}  // namespace quilo
