#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "mini_client.h"
#include "testkit/test_environment.h"
#include "tftp/transfer_scheduler.h"

namespace quilo::test {

// The TFTP service running on a free port of 127.0.0.1 with a fresh root, its
// log going to a file the test can read. Settings other than the port are
// read per request, so tests change them after the start.
class TftpServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessSettings();
        UpdateSettings([&](SettingsImage& s) { s.LogLevel = 12; });
        port_ = FreeUdpPort();
        UpdateSettings([&](SettingsImage& s) {
            s.TFTP_Port = port_;
            CopySettingText(s.TFTP_LocalIP, "127.0.0.1");
            CopySettingText(s.QUILO_LogFile, logDir_.File("quilo.log").c_str());
            s.TFTP_MinInterFrameDelay = 0;
            s.TFTP_Timeout = 1;
        });
        ASSERT_TRUE(SetWorkingDirectory(root_.path()));
        SetServiceEntry(kTftp, tftp::TftpListenerThread);
        ASSERT_TRUE(StartService(kTftp));
    }
    void TearDown() override { StopServices(true); }

    std::string Log() const {
        std::ifstream in(logDir_.File("quilo.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool LogContains(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // The log lines that report a failure, to show with a failed check.
    std::string ErrorLines() const {
        std::istringstream in(Log());
        std::string line, errors;
        while (std::getline(in, line))
            if (line.find(" Err: ") != std::string::npos || line.find(" Warn: ") != std::string::npos)
                errors += line + "\n";
        return errors;
    }
    bool WaitForLog(const std::string& text, int timeoutMs = 10000) const {
        return WaitUntil([&] { return LogContains(text); }, timeoutMs);
    }
    std::string File(const std::string& name) const { return root_.File(name); }
    void WriteFile(const std::string& name, const std::string& content) const { root_.Write(name, content); }
    std::string ReadFile(const std::string& name) const { return root_.Read(name); }

    static std::string Pattern(size_t size) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 509) & 0xFF);
        return text;
    }

    TempDir root_;
    TempDir logDir_;
    int port_ = 0;
};

}  // namespace quilo::test
