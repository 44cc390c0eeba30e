#pragma once
#include <string>

#include "testkit/test_environment.h"

namespace quilo::test {

// DHCP, proxyDHCP, TFTP and BINL of this process on the TFTP root `root`,
// settings and log in `dir` (log file "log"), BINL's temporary directory
// `temp`; started and waited for until the first preparation cycle ended
// and the proxy thread receives. False when any of it failed.
bool StartBinlServices(const TempDir& dir, const std::string& root, const std::string& temp);
// Stops them and waits for every thread.
void StopBinlServices();

}  // namespace quilo::test
