#pragma once
#include <cstddef>
#include <string>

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
// Queues a write for the Registry thread; true if queued.
bool QueueSettingWrite(const std::string& keyPath, const std::string& keyName, const void* value, size_t size,
                       int type, const std::string& filePath);
bool SaveAllSettings();
void LoadSettings();
bool ResetSettings();

// Opens queue slot 1 for settings writes. The starter calls it before the
// Registry thread exists, so that a write queued right after the start is
// not refused.
void PrepareSettingsQueue();

// Entry of the Registry record: the only writer of the settings file.
void RegistryThread();

// What closing the console's window means on this platform: the process is
// asked to stop (set by the program's main routine).
void SetCloseRequestHandler(void (*handler)());

// Called after the settings are loaded, to turn texts into live structures
// (the TFTP error-simulator plan).
void SetSettingsLoadedHook(void (*hook)());

}  // namespace quilo
