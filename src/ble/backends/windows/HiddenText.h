#pragma once
// A fixed text kept scrambled in the binary and unscrambled on use. The
// length is part of the type: a literal of another length does not compile.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace SensorBLE {

template <std::size_t N> class HiddenText {
public:
    consteval HiddenText(const char (&text)[N + 1]) : _bytes{} {
        for (std::size_t i = 0; i < N; ++i) _bytes[i] = static_cast<std::uint8_t>(text[i]) ^ key(i);
    }

    std::string str() const {
        std::string text(N, '\0');
        for (std::size_t i = 0; i < N; ++i) text[i] = static_cast<char>(_bytes[i] ^ key(i));
        return text;
    }

private:
    static constexpr std::uint8_t key(std::size_t i) { return static_cast<std::uint8_t>(0xA5 + 31 * i); }
    std::array<std::uint8_t, N> _bytes;
};

}  // namespace SensorBLE
