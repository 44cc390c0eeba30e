#include "core/console_commands.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
    bool rootRefused = false;
    std::vector<std::string> refusals;
    UpdateSettings([&](SettingsImage& live) {
        std::memcpy(image.WorkingDirectory, live.WorkingDirectory, sizeof image.WorkingDirectory);
        image.ConsolePort = live.ConsolePort;
        // A new root that is not an existing directory is refused (the
        // console sees the old value come back); the services must not serve
        // from wherever a missing path would lead.
        if (std::strcmp(image.TFTP_RootDirectory, live.TFTP_RootDirectory) != 0 &&
            !IsDirectory(RootFromSetting(image.TFTP_RootDirectory))) {
            rootRefused = true;
            std::memcpy(image.TFTP_RootDirectory, live.TFTP_RootDirectory, sizeof image.TFTP_RootDirectory);
        }
        refusals = RefuseOutOfRangeSettings(image, live);
        live = image;
    });
    if (rootRefused) LogLine(kLogError, "TFTP_RootDirectory: not an existing directory, refused");
    for (const auto& refusal : refusals) LogLine(kLogError, "%s", refusal.c_str());
    SetWorkingDirectory(RootFromSetting(image.TFTP_RootDirectory));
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

namespace {

// Handlers of the command table. Each gets a payload of at least the size its
// entry names; true means the link stays up.
bool AbortTftpTransfer(int, Payload payload) {
    const uint32_t id = ReadU32(payload);
    LogLine(kLogEvent, "transfer %d must be killed", static_cast<int>(id));
    // The console cannot tell a command that matched nothing from one that
    // worked unless it is told.
    auto hook = ConsoleHooks().abortTftpTransfer;
    if (!hook || !hook(id)) SendToConsole(kMsgErrorBox, kNoSuchTransfer, std::strlen(kNoSuchTransfer), false);
    return true;
}

bool TerminateTftp(int, Payload) {
    TerminateService(kTftp);
    return true;
}

bool TerminateDhcp(int, Payload) {
    TerminateService(kDhcp);
    return true;
}

bool StopAll(int, Payload) {
    bool stopped = false;
    UnderLifecycleLock([&] {
        StopServices(false);
        stopped = true;
    });
    if (stopped) g_stopHandler.load()();
    return true;
}

bool Suspend(int, Payload) {
    UnderLifecycleLock([] { StopServices(true); });
    return true;
}

bool Start(int, Payload) {
    UnderLifecycleLock([] { StartServices(true); });
    return true;
}

bool AskDhcpSettings(int fd, Payload) { return ReplyDhcpSettings(fd); }

bool AskSettings(int fd, Payload) {
    const auto settings = CurrentSettings();
    return Reply(fd, kMsgSettingsImage, settings.get(), sizeof *settings);
}

bool StoreDhcpSettings(int, Payload payload) {
    if (auto hook = ConsoleHooks().storeDhcpSettings) hook(payload.data(), payload.size());
    return true;
}

bool StoreSettings(int, Payload payload) {
    StoreSettingsImage(payload);
    return true;
}

bool RestoreDefaults(int, Payload) {
    ResetSettings();
    return true;
}

bool ChangeWorkingDirectory(int, Payload payload) {
    SetWorkingDirectory(PayloadText(payload));
    return true;
}

bool AskWorkingDirectory(int fd, Payload) { return ReplyWorkingDirectory(fd); }

bool DeleteLease(int, Payload payload) {
    auto hook = ConsoleHooks().deleteLease;
    if (!hook || !hook(ReadU32(payload))) SendToConsole(kMsgErrorBox, kNoSuchLease, std::strlen(kNoSuchLease), false);
    return true;
}

bool AskRunningServices(int fd, Payload) { return ReplyRunningServices(fd); }

bool AskInterfaces(int, Payload) {
    ResendLocalAddresses();
    return true;
}

bool AskDirectoryContent(int fd, Payload) { return ReplyDirectoryContent(fd); }

// What the console may ask: a command, the payload it needs (exactly, for the
// two settings images; at least, otherwise) and who answers it.
struct CommandRoute {
    uint32_t command;
    size_t minimumSize;
    bool exactSize;
    bool (*handler)(int fd, Payload payload);
};

constexpr CommandRoute kCommandRoutes[] = {
    {kCmdAbortTftpTransfer, 4, false, AbortTftpTransfer},
    {kCmdTerminateTftp, 0, false, TerminateTftp},
    {kCmdTerminateDhcp, 0, false, TerminateDhcp},
    {kCmdStopServices, 0, false, StopAll},
    {kCmdSuspendServices, 0, false, Suspend},
    {kCmdStartServices, 0, false, Start},
    {kCmdAskDhcpSettings, 0, false, AskDhcpSettings},
    {kCmdAskSettings, 0, false, AskSettings},
    {kCmdStoreDhcpSettings, kDhcpSettingsBlockSize, true, StoreDhcpSettings},
    {kCmdStoreSettings, kSettingsImageSize, true, StoreSettings},
    {kCmdRestoreDefaults, 0, false, RestoreDefaults},
    {kCmdChangeWorkingDirectory, 0, false, ChangeWorkingDirectory},
    {kCmdAskWorkingDirectory, 0, false, AskWorkingDirectory},
    {kCmdDeleteLease, 4, false, DeleteLease},
    {kCmdAskRunningServices, 0, false, AskRunningServices},
    {kCmdAskInterfaces, 0, false, AskInterfaces},
    {kCmdAskDirectoryContent, 0, false, AskDirectoryContent},
};

const CommandRoute* RouteOf(uint32_t command) {
    for (const auto& route : kCommandRoutes)
        if (route.command == command) return &route;
    return nullptr;
}

}  // namespace

bool ExecuteConsoleCommand(int fd, const ConsoleFrame& frame) {
    const Payload payload(frame.payload);
    const CommandRoute* route = RouteOf(frame.type);
    if (!route) {
        TraceLine("Service received unknown message %d\n", static_cast<int>(frame.type));
        return true;
    }
    const bool sized = route->exactSize ? payload.size() == route->minimumSize : payload.size() >= route->minimumSize;
    if (!sized) {
        // A known command whose payload is too short or has the wrong size.
        Malformed(frame.type, payload.size());
        return true;
    }
    return route->handler(fd, payload);
}

}  // namespace quilo
