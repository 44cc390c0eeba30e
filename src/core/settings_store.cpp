#include "core/settings_store.h"

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/bounded_queue.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/service_registration.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_commit.h"
#include "core/version.h"
#include "platform/event.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

constexpr int kSettingsQueueCapacity = 500;

std::atomic<void (*)()> g_closeRequest{nullptr};

BoundedQueue<SettingWrite>& SettingsQueue() {
    static BoundedQueue<SettingWrite> queue;
    return queue;
}

// A text variable ends at its first zero, or at its size without one.
std::string TextOf(const void* value, size_t size) {
    const auto* text = static_cast<const char*>(value);
    return std::string(text, strnlen(text, size));
}

// One message per run of failed saves: the values stay in memory, every later
// write tries the file again, and a save that works rearms the message.
void ReportSaveResult(bool saved) {
    static std::atomic<bool> reported{false};
    if (saved) {
        reported = false;
        return;
    }
    if (reported.exchange(true)) return;
    LogLine(kLogError, "Settings Err: Could not save %s; the values are kept and saved again with the next change",
            IniPath.c_str());
    ShowMessageBox(nullptr,
                   "Quilo couldn't save Quilo.ini\nThis usually happens when running Quilo from read-only media or "
                   "without the right credentials.\nPlease re-start the application.\n",
                   "Quilo Zirezizov Settings", kMbIconError | kMbSystemModal);
}

// Sets the key in the file's in-memory copy and, outside a batch, saves it.
bool StoreSetting(const std::string& keyPath, const std::string& keyName, const void* value, size_t size, int type,
                  const std::string& filePath) {
    std::string text;
    if (type == kSettingText) {
        text.assign(static_cast<const char*>(value), size);
        text.resize(std::strlen(text.c_str()));
    } else if (type == kSettingInt) {
        int32_t number;
        std::memcpy(&number, value, sizeof number);
        text = std::to_string(number);
    } else {
        return false;
    }
    return WriteProfileString(filePath, SectionOf(keyPath), keyName, text);
}

bool StoreSetting(const SettingWrite& write) {
    if (const auto* text = std::get_if<std::string>(&write.value))
        return StoreSetting(write.keyPath, write.keyName, text->c_str(), text->size() + 1, kSettingText,
                            write.filePath);
    const int32_t number = std::get<int32_t>(write.value);
    return StoreSetting(write.keyPath, write.keyName, &number, sizeof number, kSettingInt, write.filePath);
}

int32_t LeadingDecimal(const std::string& text) {
    // strtol's overflow clamping keeps a 30-digit value from wrapping around.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

std::string SectionOf(const std::string& keyPath) {
    auto slash = keyPath.rfind('\\');
    std::string section = slash == std::string::npos ? keyPath : keyPath.substr(slash + 1);
    if (section.size() > 63) section.resize(63);
    return section;
}

size_t ReadSetting(const std::string& keyPath, const std::string& keyName, void* variable, size_t size, int type,
                   const std::string& filePath) {
    std::string text = GetProfileString(filePath, SectionOf(keyPath), keyName, "", 2047);
    // An embedded NUL ends the text, as it would in a C string.
    text.resize(std::strlen(text.c_str()));
    if (text.empty()) return 0;
    if (type == kSettingText) {
        if (size == 0) return text.size();
        size_t n = std::min(text.size(), size - 1);
        std::memcpy(variable, text.data(), n);
        static_cast<char*>(variable)[n] = '\0';
    } else if (type == kSettingInt) {
        int32_t value = LeadingDecimal(text);
        std::memcpy(variable, &value, sizeof value);
    }
    return text.size();
}

int WriteSetting(const std::string& keyPath, const std::string& keyName, const void* value, size_t size, int type,
                 const std::string& filePath) {
    const bool saved = StoreSetting(keyPath, keyName, value, size, type, filePath);
    ReportSaveResult(saved);
    return saved ? 1 : 0;
}

int WriteSetting(const SettingWrite& write) {
    bool saved = StoreSetting(write);
    ReportSaveResult(saved);
    return saved ? 1 : 0;
}

bool QueueSettingWrite(SettingWrite write) {
    const bool queued = SettingsQueue().Post(std::move(write));
    WakeService(kRegistry);
    return queued;
}

bool QueueSettingText(const std::string& keyPath, const std::string& keyName, const std::string& text,
                      const std::string& filePath) {
    return QueueSettingWrite(SettingWrite{keyPath, keyName, filePath, text});
}

bool QueueSettingNumber(const std::string& keyPath, const std::string& keyName, int32_t number,
                        const std::string& filePath) {
    return QueueSettingWrite(SettingWrite{keyPath, keyName, filePath, number});
}

bool QueueSettingWrite(const std::string& keyPath, const std::string& keyName, const void* value, size_t size,
                       int type, const std::string& filePath) {
    if (type == kSettingInt) {
        int32_t number = 0;
        std::memcpy(&number, value, std::min(size, sizeof number));
        return QueueSettingNumber(keyPath, keyName, number, filePath);
    }
    return QueueSettingText(keyPath, keyName, TextOf(value, size), filePath);
}

bool SaveAllSettings() {
    const auto settings = CurrentSettings();
    for (const auto& record : SettingsTable) {
        if (std::strcmp(record.keyPath, "SOFTWARE\\QUILO\\NFS") == 0) continue;
        if (!QueueSettingWrite(record.keyPath, record.keyName, SettingVariable(*settings, record), record.size, record.type,
                               IniPath)) {
            ShowMessageBox(nullptr, "Error saving Quilo.ini parameter ", kProgramTitle, kMbIconWarning);
            return false;
        }
    }
    return true;
}

void LoadSettings() {
    SettingsImage loaded;
    UpdateSettings([&](SettingsImage& live) {
        for (const auto& record : SettingsTable)
            ReadSetting(record.keyPath, record.keyName, SettingVariable(live, record), record.size, record.type,
                        IniPath);
        loaded = live;
    });
    // Without an existing root there is none: falling back to the current
    // directory would serve "/" when started by a service manager. The
    // services that serve files from it then stay off (StartServices).
    const char* dir = std::getenv("QUILO_DIR");
    if (!(dir && SetWorkingDirectory(dir)) && !SetWorkingDirectory(RootFromSetting(loaded.TFTP_RootDirectory)))
        UpdateSettings([](SettingsImage& s) { s.WorkingDirectory[0] = '\0'; });
    // Services turn texts into live structures (the TFTP error-simulator plan).
    NotifySettingsLoaded();
}

bool ResetSettings() {
    // There is no registry here: the legacy keys never exist, and only the
    // settings file, when its path is known, is emptied.
    if (!IniPath.empty()) TruncateProfile(IniPath);
    return false;
}

void PrepareSettingsQueue() { SettingsQueue().Ensure(kSettingsQueueCapacity); }
void OpenSettingsQueue(int capacity) { SettingsQueue().Open(capacity); }
int SettingsQueueCount() { return SettingsQueue().Count(); }
void CloseSettingsQueue() { SettingsQueue().Close(); }

void RegistryThread() {
    PrepareSettingsQueue();
    auto stopEvent = ServiceStopEvent(kRegistry);
    do {
        if (stopEvent) stopEvent->Wait(-1);
        // Gathers requests for a moment, unless someone waits for a commit:
        // the commit itself gathers whatever arrives while it is written.
        if (!SettingsCommitsWaiting()) SleepMs(10);
        {
            // One rewrite of the file per drained batch, however many keys. A
            // file that cannot be written keeps the values in memory; the
            // next batch tries it again.
            ProfileBatch batch;
            bool any = false;
            while (auto write = SettingsQueue().Take()) any = StoreSetting(*write) || any;
            // Keys someone waits for go into the same rewrite of the file.
            std::optional<bool> committed = CommitSettingsQueues();
            if (any) ReportSaveResult(committed ? *committed : ProfileBatch::FlushAll());
        }
        // The wait consumed the wake-up; resetting here could swallow one that
        // arrived while the batch was written and leave a write waiting.
    } while (ServiceRunning(kRegistry));
    CloseSettingsQueue();
    TraceLine("Thread Inf: *** Registry thread ends here\n");
}

void SetCloseRequestHandler(void (*handler)()) { g_closeRequest = handler; }

}  // namespace quilo
