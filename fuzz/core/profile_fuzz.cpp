// Arbitrary settings files: the profile parser and the settings load must
// never crash and always leave every variable terminated within its size.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/paths.h"
#include "core/settings.h"
#include "core/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/quilo-profile-fuzz-" + std::to_string(::getpid()) + ".ini";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    quilo::ApplyDefaultSettings();
    quilo::IniPath = path;
    quilo::LoadSettings();
    const auto settings = quilo::CurrentSettings();
    for (const auto& record : quilo::SettingsTable) {
        if (record.type != quilo::kSettingText) continue;
        const char* text = static_cast<const char*>(quilo::SettingVariable(*settings, record));
        if (std::string(text, record.size).find('\0') == std::string::npos) std::abort();
    }
    return 0;
}
