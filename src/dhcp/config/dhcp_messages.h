#pragma once
#include <cstdint>
#include <string>

// Every text that the DHCP settings validators hand back to the user. They
// are the console's messages, byte for byte, including their blanks, tabs
// and line breaks; nothing else in the DHCP code spells them out.
namespace quilo::dhcp_text {

// How an option code's entry is checked and encoded.
enum class OptionFamily {
    kPad,
    kRefused,
    kAddressList,
    kSingleAddress,
    kAddressPairs,
    kClasslessRoutes,
    kText,
    kHex,
    kHexOrText,
    kFlag,
    kNumber,
    kNumberList,
    kBootFileName,
};

OptionFamily FamilyOf(uint8_t code);

extern const char* const kGeneralFormat;

// Refused codes: "<code>-Option Error\n<reason>".
std::string RefusedCode(uint8_t code);

// "should look like" (pattern) and "invalid" (value) messages of a family.
std::string ShapeError(uint8_t code);
std::string ValueError(uint8_t code);
// Code 123's payload under 16 bytes.
std::string CoordinateLciTooShort();
// Hexadecimal-or-text groups: bad hexadecimal payload and bad text payload.
std::string GroupHexError(uint8_t code);
std::string GroupTextError(uint8_t code);

// Option 67.
extern const char* const kOption67Format;
extern const char* const kOption67Collision;
extern const char* const kOption67NameLength;
extern const char* const kOption67Consistency;

// Boot File field.
extern const char* const kBootFileFormat;
extern const char* const kBootFileCollision;
extern const char* const kBootFileNameLength;
extern const char* const kBootFileInconsistency;

// BCD overwrite.
extern const char* const kOverwriteFormat;
extern const char* const kOverwriteCollision;
extern const char* const kOverwriteNameLength;

// Scalar address fields.
extern const char* const kAddressShape;
extern const char* const kAddressInvalid;
extern const char* const kMaskInvalidDotted;
extern const char* const kMaskBitPattern;
extern const char* const kMaskInvalidPrefix;
extern const char* const kMaskRequired;
extern const char* const kRoutersShape;
extern const char* const kRoutersInvalid;
extern const char* const kDnsShape;
extern const char* const kDnsInvalid;

// Static leases and MAC filters.
extern const char* const kStaticLeaseShape;
extern const char* const kStaticLeaseAddress;
extern const char* const kMacFilterShape;
extern const char* const kMacFilterMatchesAll;

// The command-line console's own checks (fields that the desktop console
// limits with its edit controls).
extern const char* const kBlockWrongSize;
std::string UnknownField(const std::string& field);
std::string TextTooLong(const std::string& field, size_t limit);
std::string NumberOutOfRange(const std::string& field, long long low, long long high);

}  // namespace quilo::dhcp_text
