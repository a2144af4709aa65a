// SBUS output: scaling from the standard range and packing 16 channels of
// 11 bits into 25-byte bus frames.
#include "zorvane.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t SBUS_CHANNELS = 16;
constexpr std::uint16_t SBUS_MAX = 2047;
// Standard full scale 1200 maps to 2047.2, just past the bus maximum.
constexpr double SBUS_SCALE = 1.706;

constexpr std::size_t SBUS_FLAGS_BYTE = 23;
constexpr std::size_t SBUS_END_BYTE = 24;
constexpr std::uint8_t SBUS_FLAGS = 0x00;
constexpr std::uint8_t SBUS_END = 0x00;
// SBUS2 cycles its end byte through 04, 14, 24, 34.
constexpr std::uint8_t SBUS2_END_FIRST = 0x04;
constexpr std::uint8_t SBUS2_END_STEP = 0x10;
constexpr unsigned SBUS2_END_COUNT = 4;

// A value above the bus maximum is saturated; left as it is, its extra bits
// would land in the neighbouring channel and move another servo.
inline std::uint64_t channel(const std::uint16_t *c, std::size_t k)
{
    return c[k] > SBUS_MAX ? SBUS_MAX : c[k];
}

// Eight channels make 88 bits, 11 bytes: the first 64 bits hold channels
// 0-4 and the low 9 bits of channel 5, the last 24 bits the rest.
void pack_eight(std::uint8_t *out, const std::uint16_t *c)
{
    const std::uint64_t low = channel(c, 0) | channel(c, 1) << 11 | channel(c, 2) << 22 |
                              channel(c, 3) << 33 | channel(c, 4) << 44 | channel(c, 5) << 55;
    const std::uint64_t high = channel(c, 5) >> 9 | channel(c, 6) << 2 | channel(c, 7) << 13;
    for (unsigned b = 0; b < 8; ++b)
        out[b] = static_cast<std::uint8_t>(low >> (8 * b));
    for (unsigned b = 0; b < 3; ++b)
        out[8 + b] = static_cast<std::uint8_t>(high >> (8 * b));
}

// Bytes 1-23; byte 0, the start byte, is the caller's.
void pack_frame(std::uint8_t *frame, const sbus_data *channels)
{
    pack_eight(frame + 1, channels->channels);
    pack_eight(frame + 12, channels->channels + 8);
    frame[SBUS_FLAGS_BYTE] = SBUS_FLAGS;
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
    pack_frame(frame, channels);
    frame[SBUS_END_BYTE] = SBUS_END;
}

extern "C" void encode_sbus_data_v2(std::uint8_t *frame, const sbus_data *channels)
{
    // One end-byte sequence per process; the 8-bit wrap keeps the cycle
    // because 256 is a multiple of four.
    static std::uint8_t i;
    pack_frame(frame, channels);
    frame[SBUS_END_BYTE] =
        static_cast<std::uint8_t>(SBUS2_END_FIRST + SBUS2_END_STEP * (i % SBUS2_END_COUNT));
    ++i;
}
