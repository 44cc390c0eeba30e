#include "core/console_commands.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/console_channel.h"
#include "core/console_hooks.h"
#include "core/console_messages.h"
#include "core/local_addresses.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_check.h"
#include "core/settings_store.h"
#include "core/startup.h"
#include "platform/event.h"

namespace quilo {
namespace {

std::atomic<void (*)()> g_stopHandler{RequestProcessExit};

using Payload = std::span<const uint8_t>;

bool Reply(int fd, uint32_t type, const void* data, size_t size) {
    return SendFrame(fd, type, Payload(static_cast<const uint8_t*>(data), size));
}

uint32_t ReadU32(Payload payload) {
    uint32_t value = 0;
    std::memcpy(&value, payload.data(), sizeof value);
    return value;
}

// Text of a payload up to its first zero, or all of it when it has none.
std::string PayloadText(Payload payload) {
    const auto* begin = reinterpret_cast<const char*>(payload.data());
    return std::string(begin, strnlen(begin, payload.size()));
}

// StopServices and StartServices run under the lifecycle lock; a shutdown that
// holds it waits for this thread, so the wait gives up once the console is
// being stopped.
template <typename Action>
void UnderLifecycleLock(Action action) {
    auto& mutex = LifecycleMutex();
    while (!mutex.try_lock()) {
        if (!ServiceRunning(kConsole)) return;
        SleepMs(25);
    }
    std::lock_guard lock(mutex, std::adopt_lock);
    action();
}

void TerminateService(int index) {
    SetServiceRunning(index, false);
    WakeService(index);
}

// Command 209: the image replaces the scalar settings. Text fields are cut to
// their size so that no service reads past one; the working directory and the
// listening port stay what they are unless the image names a real TFTP root.
void StoreSettingsImage(Payload payload) {
    SettingsImage image;
    std::memcpy(&image, payload.data(), sizeof image);
    for (const auto& record : SettingsTable) {
        if (record.type != kSettingText) continue;
        reinterpret_cast<char*>(&image)[record.offset + record.size - 1] = '\0';
    }
    std::memcpy(image.WorkingDirectory, g_settings.WorkingDirectory, sizeof image.WorkingDirectory);
    image.ConsolePort = g_settings.ConsolePort;
    // A new root that is not an existing directory is refused (the console
    // sees the old value come back); the services must not serve from
    // wherever a missing path would lead.
    if (std::strcmp(image.TFTP_RootDirectory, g_settings.TFTP_RootDirectory) != 0 &&
        !IsDirectory(RootFromSetting(image.TFTP_RootDirectory))) {
        LogLine(kLogError, "TFTP_RootDirectory \"%s\" is not an existing directory: refused",
                image.TFTP_RootDirectory);
        std::memcpy(image.TFTP_RootDirectory, g_settings.TFTP_RootDirectory, sizeof image.TFTP_RootDirectory);
    }
    for (const auto& refusal : RefuseOutOfRangeSettings(image, g_settings)) LogLine(kLogError, "%s", refusal.c_str());
    g_settings = image;
    SetWorkingDirectory(RootFromSetting(g_settings.TFTP_RootDirectory));
    SaveAllSettings();
}

bool ReplyDhcpSettings(int fd) {
    std::vector<uint8_t> block;
    if (auto hook = ConsoleHooks().dhcpSettingsBlock) block = hook();
    block.resize(kDhcpSettingsBlockSize);
    return Reply(fd, kMsgDhcpSettings, block.data(), block.size());
}

bool ReplyWorkingDirectory(int fd) {
    const std::string directory = WorkingDirectory();
    return Reply(fd, kMsgWorkingDirectory, directory.c_str(), directory.size() + 1);
}

bool ReplyRunningServices(int fd) {
    const uint32_t mask = RunningServicesReport();
    return Reply(fd, kMsgRunningServices, &mask, sizeof mask);
}

bool ReplyDirectoryContent(int fd) {
    const auto names = ListDirectoryForConsole(WorkingDirectory());
    std::vector<uint8_t> reply(4 + names.size() * kDirectoryNameField, 0);
    const uint32_t count = static_cast<uint32_t>(names.size());
    std::memcpy(reply.data(), &count, sizeof count);
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(reply.data() + 4 + i * kDirectoryNameField, names[i].data(), names[i].size());
    return Reply(fd, kMsgDirectoryContent, reply.data(), reply.size());
}

void Malformed(uint32_t type, size_t size) {
    TraceLine("Service received malformed message %d (%d bytes)\n", static_cast<int>(type), static_cast<int>(size));
}

}  // namespace

void SetConsoleStopHandler(void (*handler)()) { g_stopHandler = handler ? handler : RequestProcessExit; }

std::vector<std::string> ListDirectoryForConsole(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() > kDirectoryNameField - 1) name.resize(kDirectoryNameField - 1);
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxDirectoryEntries) names.resize(kMaxDirectoryEntries);
    return names;
}

bool ExecuteConsoleCommand(int fd, const ConsoleFrame& frame) {
    const Payload payload(frame.payload);
    switch (frame.type) {
        case kCmdAbortTftpTransfer: {
            if (payload.size() < 4) break;
            const uint32_t id = ReadU32(payload);
            LogLine(1, "transfer %d must be killed", static_cast<int>(id));
            // The console cannot tell a command that matched nothing from one
            // that worked unless it is told.
            auto hook = ConsoleHooks().abortTftpTransfer;
            if (!hook || !hook(id)) SendToConsole(kMsgErrorBox, kNoSuchTransfer, std::strlen(kNoSuchTransfer), false);
            return true;
        }
        case kCmdTerminateTftp: TerminateService(kTftp); return true;
        case kCmdTerminateDhcp: TerminateService(kDhcp); return true;
        case kCmdStopServices: {
            bool stopped = false;
            UnderLifecycleLock([&] {
                StopServices(false);
                stopped = true;
            });
            if (stopped) g_stopHandler.load()();
            return true;
        }
        case kCmdSuspendServices: UnderLifecycleLock([] { StopServices(true); }); return true;
        case kCmdStartServices: UnderLifecycleLock([] { StartServices(true); }); return true;
        case kCmdAskDhcpSettings: return ReplyDhcpSettings(fd);
        case kCmdAskSettings: return Reply(fd, kMsgSettingsImage, &g_settings, sizeof g_settings);
        case kCmdStoreDhcpSettings:
            if (payload.size() != kDhcpSettingsBlockSize) break;
            if (auto hook = ConsoleHooks().storeDhcpSettings) hook(payload.data(), payload.size());
            return true;
        case kCmdStoreSettings:
            if (payload.size() != kSettingsImageSize) break;
            StoreSettingsImage(payload);
            return true;
        case kCmdRestoreDefaults: ResetSettings(); return true;
        case kCmdChangeWorkingDirectory: SetWorkingDirectory(PayloadText(payload)); return true;
        case kCmdAskWorkingDirectory: return ReplyWorkingDirectory(fd);
        case kCmdDeleteLease: {
            if (payload.size() < 4) break;
            auto hook = ConsoleHooks().deleteLease;
            if (!hook || !hook(ReadU32(payload))) SendToConsole(kMsgErrorBox, kNoSuchLease, std::strlen(kNoSuchLease), false);
            return true;
        }
        case kCmdAskRunningServices: return ReplyRunningServices(fd);
        case kCmdAskInterfaces: ResendLocalAddresses(); return true;
        case kCmdAskDirectoryContent: return ReplyDirectoryContent(fd);
        default:
            TraceLine("Service received unknown message %d\n", static_cast<int>(frame.type));
            return true;
    }
    // A known command whose payload is too short or has the wrong size.
    Malformed(frame.type, payload.size());
    return true;
}

}  // namespace quilo
