#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace quilo::console {

// One field of the settings image that the console shows and changes by name:
// every key of the settings table, and the log level, which travels in the
// image without a key of its own.
struct ImageField {
    std::string name;
    size_t offset;
    int type;  // kSettingText or kSettingInt
    int size;
};

const std::vector<ImageField>& ImageFields();
// Case-insensitive lookup by key name.
const ImageField* FindImageField(std::string_view name);

std::string FieldValue(const SettingsImage& image, const ImageField& field);
// Sets a field from its text; on failure returns the reason and leaves the
// image unchanged. Integers are signed decimal; texts must fit their field.
std::optional<std::string> SetFieldValue(SettingsImage& image, const ImageField& field, std::string_view text);

}  // namespace quilo::console
