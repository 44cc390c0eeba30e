#pragma once
#include <string>

#include "testkit/test_environment.h"

namespace quilo::test {

// The DHCP and proxyDHCP threads of this process, in proxy mode, on the given
// "DHCP" section text; they log to dir/log at level 9 and are stopped and
// released when the object goes.
class ProxyServices {
public:
    ProxyServices(const TempDir& dir, const std::string& dhcpSection);
    ~ProxyServices();
    ProxyServices(const ProxyServices&) = delete;
    ProxyServices& operator=(const ProxyServices&) = delete;
    // True once both threads run and are past their pause before the first receive.
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

}  // namespace quilo::test
