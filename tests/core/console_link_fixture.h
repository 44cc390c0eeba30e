#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/console_channel.h"
#include "core/console_commands.h"
#include "core/console_link.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/startup.h"
#include "testkit/console_peer.h"
#include "testkit/test_environment.h"

namespace quilo::test {

inline std::atomic<int> g_consoleStopRequests{0};

// The console thread of this process, listening on the default port inside a
// private network namespace so that parallel tests never meet.
class ConsoleLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!EnterPrivateNetworkNamespace()) GTEST_SKIP() << "a private network namespace needs root";
        ::setenv("QUILO_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::unsetenv("QUILO_CONSOLE_PORT");
        ResetProcessSettings();
        SetWorkingDirectory(root.path());
        SetConsoleStopHandler(+[] { ++g_consoleStopRequests; });
        InstallCoreEntries();
        SetServiceEntry(kConsole, ConsoleThread);
    }

    void TearDown() override {
        std::lock_guard lock(LifecycleMutex());
        StopServices(false);
    }

    void StartLink() {
        ASSERT_TRUE(StartService(kConsole));
        port = ConsoleLinkPort();
    }

    static bool Verified() { return TheConsoleChannel().linkState.load() == kLinkVerified; }

    // A peer that has passed the handshake with the service.
    void ConnectVerified(ConsolePeer& peer) {
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(peer.Handshake());
        ASSERT_TRUE(WaitUntil(Verified));
    }

    TraceCapture traces;
    TempDir runtime;
    TempDir root;
    uint16_t port = 0;
};

}  // namespace quilo::test
