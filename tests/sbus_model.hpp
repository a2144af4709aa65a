// An SBUS bit reader written from the frame layout, independent of the
// library's packer: channel k is bits 11k..11k+10 of bytes 1-22, least
// significant bit first.
#ifndef ZORVANE_TESTS_SBUS_MODEL_HPP
#define ZORVANE_TESTS_SBUS_MODEL_HPP

#include <array>
#include <cmath>
#include <cstdint>

namespace model {

using SbusFrame = std::array<std::uint8_t, 25>;

inline std::array<std::uint16_t, 16> read_channels(const SbusFrame &frame)
{
    std::array<std::uint16_t, 16> out{};
    for (unsigned k = 0; k < 16; ++k) {
        unsigned v = 0;
        for (unsigned b = 0; b < 11; ++b) {
            const unsigned bit = 11 * k + b;
            v |= ((frame[1 + bit / 8] >> (bit % 8)) & 1u) << b;
        }
        out[k] = static_cast<std::uint16_t>(v);
    }
    return out;
}

inline std::uint16_t expected_std_to_sbus(std::uint16_t v)
{
    const double scaled = std::trunc(static_cast<double>(v) * 1.706);
    return static_cast<std::uint16_t>(scaled >= 2048.0 ? 2047.0 : scaled);
}

} // namespace model

#endif
