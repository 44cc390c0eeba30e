/*
 * Gives the console access to settings-image fields by name. ImageFields lists every
 * settings-table key and adds LogLevel. FindImageField looks a name up without regard to case.
 * FieldValue and SetFieldValue read and write a field's bytes at its offset inside a
 * SettingsImage, as a 32-bit integer or as zero-terminated text.
 */
#include "gui/settings_keys.h"

#include <strings.h>

#include <charconv>
#include <cstring>

namespace quilo::console {

const std::vector<ImageField>& ImageFields() {
    // The list is built once, on the first call. Because the static vector never changes
    // afterwards, pointers returned by FindImageField stay valid.
    static const std::vector<ImageField> fields = [] {
        std::vector<ImageField> list;
        for (const auto& record : SettingsTable) list.push_back({record.keyName, record.offset, record.type, record.size});
        list.push_back({"LogLevel", offsetof(SettingsImage, LogLevel), kSettingInt, 4});
        return list;
    }();
    return fields;
}

const ImageField* FindImageField(std::string_view name) {
    for (const auto& field : ImageFields())
        if (field.name.size() == name.size() && ::strncasecmp(field.name.c_str(), name.data(), name.size()) == 0)
            return &field;
    return nullptr;
}

std::string FieldValue(const SettingsImage& image, const ImageField& field) {
    const char* at = reinterpret_cast<const char*>(&image) + field.offset;
    if (field.type == kSettingInt) {
        int32_t value;
        // memcpy reads the four bytes without assuming the field is aligned.
        std::memcpy(&value, at, sizeof value);
        return std::to_string(value);
    }
    return std::string(at, strnlen(at, static_cast<size_t>(field.size)));
}

std::optional<std::string> SetFieldValue(SettingsImage& image, const ImageField& field, std::string_view text) {
    char* at = reinterpret_cast<char*>(&image) + field.offset;
    if (field.type == kSettingInt) {
        int32_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
        // The whole text must be a base-10 number that fits in int32_t. "12x", "" and "+5" are
        // refused, while "-5" is accepted.
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return field.name + " takes a decimal number, not \"" + std::string(text) + "\"";
        std::memcpy(at, &value, sizeof value);
        return std::nullopt;
    }
    // One byte is kept for the terminating zero. A 16-byte field takes at most 15 characters.
    if (text.size() >= static_cast<size_t>(field.size))
        return field.name + " holds at most " + std::to_string(field.size - 1) + " characters";
    if (text.find('\0') != std::string_view::npos) return field.name + " cannot hold a zero byte";
    // The whole field is zeroed first, so no tail of a longer previous value is left behind.
    std::memset(at, 0, static_cast<size_t>(field.size));
    std::memcpy(at, text.data(), text.size());
    return std::nullopt;
}

}  // namespace quilo::console
