#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace quilo {

// Section of a key path: the text after its last backslash, at most 63 characters.
std::string SectionOf(const std::string& keyPath);

// Reads one key into a variable; returns the length of the text found (0 when
// the key is missing or empty, and the variable is then left unchanged).
size_t ReadSetting(const std::string& keyPath, const std::string& keyName, void* variable, size_t size, int type,
                   const std::string& filePath);
// Writes one key; non-zero on success. A file that cannot be saved is left
// untouched, the value is kept in memory and saved again with the next write,
// and the "couldn't save" message is shown once until a save works again.
int WriteSetting(const std::string& keyPath, const std::string& keyName, const void* value, size_t size, int type,
                 const std::string& filePath);
// One write of a key on its way to the Registry thread, as a typed record.
struct SettingWrite {
    std::string keyPath;
    std::string keyName;
    std::string filePath;
    std::variant<std::string, int32_t> value;  // a text, or a number
};

// Writes one record's key now; non-zero on success (as WriteSetting).
int WriteSetting(const SettingWrite& write);

// Queues a write for the Registry thread; true if queued.
bool QueueSettingWrite(SettingWrite write);
bool QueueSettingText(const std::string& keyPath, const std::string& keyName, const std::string& text,
                      const std::string& filePath);
bool QueueSettingNumber(const std::string& keyPath, const std::string& keyName, int32_t number,
                        const std::string& filePath);
// The same from a variable's bytes: a text up to its first zero within size,
// or a 32-bit number (type kSettingText or kSettingInt).
bool QueueSettingWrite(const std::string& keyPath, const std::string& keyName, const void* value, size_t size,
                       int type, const std::string& filePath);
bool SaveAllSettings();
void LoadSettings();
bool ResetSettings();

// Opens the settings-write queue. The starter calls it before the Registry
// thread exists, so that a write queued right after the start is not refused.
void PrepareSettingsQueue();
// The settings-write queue with a given room (tests), its waiting writes,
// and its closing (what waits is dropped).
void OpenSettingsQueue(int capacity);
int SettingsQueueCount();
void CloseSettingsQueue();

// Entry of the Registry record: the only writer of the settings file.
void RegistryThread();

// What closing the console's window means on this platform: the process is
// asked to stop (set by the program's main routine).
void SetCloseRequestHandler(void (*handler)());

}  // namespace quilo
