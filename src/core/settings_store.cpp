#include "core/settings_store.h"


#include <atomic>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/message_queue.h"
#include "core/paths.h"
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
std::atomic<void (*)()> g_settingsLoaded{nullptr};

// A queued write: private copies of everything the Registry thread needs.
// Layout in the queue: type, size, then four zero-terminated texts (key path,
// key name, file path) and the value bytes with a terminating zero.
std::vector<uint8_t> EncodeWrite(const std::string& keyPath, const std::string& keyName, const void* value,
                                 size_t size, int type, const std::string& filePath) {
    std::vector<uint8_t> out;
    auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    uint32_t header[2] = {static_cast<uint32_t>(type), static_cast<uint32_t>(size)};
    put(header, sizeof header);
    put(keyPath.c_str(), keyPath.size() + 1);
    put(keyName.c_str(), keyName.size() + 1);
    put(filePath.c_str(), filePath.size() + 1);
    put(value, size);
    out.push_back(0);
    return out;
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

bool ApplyQueuedWrite(const std::vector<uint8_t>& data) {
    if (data.size() < 8) return true;
    uint32_t header[2];
    std::memcpy(header, data.data(), sizeof header);
    const char* p = reinterpret_cast<const char*>(data.data()) + 8;
    const char* end = reinterpret_cast<const char*>(data.data()) + data.size();
    std::string texts[3];
    for (auto& text : texts) {
        const char* zero = static_cast<const char*>(std::memchr(p, 0, end - p));
        if (!zero) return true;
        text.assign(p, zero);
        p = zero + 1;
    }
    if (static_cast<size_t>(end - p) < header[1]) return true;
    return StoreSetting(texts[0], texts[1], p, header[1], static_cast<int>(header[0]), texts[2]);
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
    bool saved = StoreSetting(keyPath, keyName, value, size, type, filePath);
    ReportSaveResult(saved);
    return saved ? 1 : 0;
}

bool QueueSettingWrite(const std::string& keyPath, const std::string& keyName, const void* value, size_t size,
                       int type, const std::string& filePath) {
    auto request = EncodeWrite(keyPath, keyName, value, size, type, filePath);
    bool queued = QueuePost(kSettingsQueue, request.data(), request.size(), 0);
    WakeService(kRegistry);
    return queued;
}

bool SaveAllSettings() {
    for (const auto& record : SettingsTable) {
        if (std::strcmp(record.keyPath, "SOFTWARE\\QUILO\\NFS") == 0) continue;
        if (!QueueSettingWrite(record.keyPath, record.keyName, SettingVariable(record), record.size, record.type,
                               IniPath)) {
            ShowMessageBox(nullptr, "Error saving Quilo.ini parameter ", kProgramTitle, kMbIconWarning);
            return false;
        }
    }
    return true;
}

void LoadSettings() {
    for (const auto& record : SettingsTable)
        ReadSetting(record.keyPath, record.keyName, SettingVariable(record), record.size, record.type, IniPath);
    const char* dir = std::getenv("QUILO_DIR");
    if (!(dir && SetWorkingDirectory(dir)) && !SetWorkingDirectory(g_settings.TFTP_RootDirectory)) {
        char cwd[sizeof g_settings.WorkingDirectory] = {};
        if (::getcwd(cwd, sizeof cwd)) CopySettingText(g_settings.WorkingDirectory, cwd);
    }
    if (auto hook = g_settingsLoaded.load()) hook();
}

bool ResetSettings() {
    // There is no registry here: the legacy keys never exist, and only the
    // settings file, when its path is known, is emptied.
    if (!IniPath.empty()) TruncateProfile(IniPath);
    return false;
}

void PrepareSettingsQueue() { QueueEnsure(kSettingsQueue, kSettingsQueueCapacity); }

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
            while (auto request = QueueTake(kSettingsQueue)) any = ApplyQueuedWrite(request->data) || any;
            // Keys someone waits for go into the same rewrite of the file.
            std::optional<bool> committed = CommitSettingsQueues();
            if (any) ReportSaveResult(committed ? *committed : ProfileBatch::FlushAll());
        }
        // The wait consumed the wake-up; resetting here could swallow one that
        // arrived while the batch was written and leave a write waiting.
    } while (ServiceRunning(kRegistry));
    QueueClose(kSettingsQueue);
    TraceLine("Thread Inf: *** Registry thread ends here\n");
}

void SetCloseRequestHandler(void (*handler)()) { g_closeRequest = handler; }
void SetSettingsLoadedHook(void (*hook)()) { g_settingsLoaded = hook; }

}  // namespace quilo
