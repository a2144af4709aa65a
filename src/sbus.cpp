// SPDX-License-Identifier: MIT
// SBUS output: scaling from the standard range and packing 16 channels of
// 11 bits into 25-byte bus frames.
#include "zorvane.h"

#include "intrinsics.hpp"

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t SBUS_CHANNELS = 16;
constexpr std::uint16_t SBUS_MAX = 2047;
// Standard full scale 1200 maps to 2047.2, just past the bus maximum.
constexpr double SBUS_SCALE = 1.706;

constexpr std::uint8_t SBUS_FLAGS = 0x00;
constexpr std::uint8_t SBUS_END = 0x00;
// SBUS2 cycles its end byte through 04, 14, 24, 34.
constexpr std::uint8_t SBUS2_END_FIRST = 0x04;
constexpr std::uint8_t SBUS2_END_STEP = 0x10;
constexpr unsigned SBUS2_END_COUNT = 4;

// The channels, each saturated at the bus maximum: left as it is, a larger
// value's extra bits would land in the neighbouring channel and move another
// servo.
struct Saturated {
    std::uint16_t c[SBUS_CHANNELS];

    explicit Saturated(const sbus_data *channels)
    {
        for (std::size_t k = 0; k < SBUS_CHANNELS; ++k) {
            const std::uint16_t v = channels->channels[k];
            c[k] = v > SBUS_MAX ? SBUS_MAX : v;
        }
    }

    std::uint64_t operator()(std::size_t k) const { return c[k]; }
};

inline void store_le64(std::uint8_t *p, std::uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = zorvane::byte_swap64(v);
#endif
    zorvane::copy_bytes<sizeof v>(p, &v); // one store, never a library call
}

// Bytes 1-24 as three 64-bit little-endian words: the 176 channel bits run
// from bit 0 of byte 1, and the last word carries the flags and end bytes
// too. Byte 0, the start byte, is the caller's.
void pack_frame(std::uint8_t *frame, const sbus_data *channels, std::uint8_t end)
{
    const Saturated channel(channels);
    const std::uint64_t bits_0_63 = channel(0) | channel(1) << 11 | channel(2) << 22 |
                                    channel(3) << 33 | channel(4) << 44 | channel(5) << 55;
    const std::uint64_t bits_64_127 = channel(5) >> 9 | channel(6) << 2 | channel(7) << 13 |
                                      channel(8) << 24 | channel(9) << 35 | channel(10) << 46 |
                                      channel(11) << 57;
    const std::uint64_t bits_128_175 = channel(11) >> 7 | channel(12) << 4 | channel(13) << 15 |
                                       channel(14) << 26 | channel(15) << 37;
    store_le64(frame + 1, bits_0_63);
    store_le64(frame + 9, bits_64_127);
    store_le64(frame + 17,
               bits_128_175 | std::uint64_t{SBUS_FLAGS} << 48 | std::uint64_t{end} << 56);
}

} // namespace

extern "C" void convert_std_sbus_data(sbus_data *dst, const std_sbus_data *src)
{
    for (std::size_t k = 0; k < SBUS_CHANNELS; ++k) {
        const auto scaled = static_cast<std::uint32_t>(src->channels[k] * SBUS_SCALE);
        dst->channels[k] = static_cast<std::uint16_t>(scaled > SBUS_MAX ? SBUS_MAX : scaled);
    }
}

extern "C" void encode_sbus_data_v1(std::uint8_t *frame, const sbus_data *channels)
{
    pack_frame(frame, channels, SBUS_END);
}

extern "C" void encode_sbus_data_v2(std::uint8_t *frame, const sbus_data *channels)
{
    // One end-byte sequence per process; the 8-bit wrap keeps the cycle
    // because 256 is a multiple of four.
    static std::uint8_t i;
    const auto end =
        static_cast<std::uint8_t>(SBUS2_END_FIRST + SBUS2_END_STEP * (i % SBUS2_END_COUNT));
    ++i;
    pack_frame(frame, channels, end);
}
