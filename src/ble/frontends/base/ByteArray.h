#pragma once
// dax::bytearray: the byte string that carries every characteristic value,
// command, notification and advertisement data block of the BLE layer.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dax {

class bytearray : public std::vector<std::uint8_t> {
public:
    using std::vector<std::uint8_t>::vector;

    bytearray() = default;
    bytearray(const std::vector<std::uint8_t>& bytes) : std::vector<std::uint8_t>(bytes) {}
    bytearray(std::vector<std::uint8_t>&& bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
    // Each character becomes one byte.
    bytearray(const std::string& text) : std::vector<std::uint8_t>(text.begin(), text.end()) {}
    bytearray(const char* text) : bytearray(std::string(text)) {}

    // The bytes from `start` to the end; `start == size()` gives an empty array.
    bytearray slice(std::size_t start) const {
        if (start > size()) throw std::out_of_range("Invalid slice range");
        return bytearray(begin() + static_cast<std::ptrdiff_t>(start), end());
    }
};

}  // namespace dax
