#pragma once
// Printable names of the device protocol's numbers: command codes,
// notification data types and return codes. A number without a name gets a
// numeric text, so every code prints.
#include <cstdint>
#include <string>

namespace sensor {

// Only the low 8 bits of `code` count; unnamed codes give codeHexText.
std::string commandName(int code);
// Unnamed types give their decimal text.
std::string notifyTypeName(std::int32_t type);
// Only the low 8 bits of `code` count; unnamed codes give codeHexText.
std::string retCodeName(int code);
// "0x" and the low 8 bits as two lowercase hexadecimal digits.
std::string codeHexText(int code);

}  // namespace sensor
