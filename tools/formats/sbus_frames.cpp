#include "formats/sbus_frames.hpp"

#include <algorithm>

#include "zorvane.h"

namespace tool {

namespace {

constexpr std::uint16_t BUS_MAX = 2047;
constexpr std::uint16_t STANDARD_MAX = 1200;

// For each bus value, the smallest standard value the library scales to it
// or above. Made from the library's own scaling, so the inverse cannot drift
// from what the host sends, whatever the float arithmetic does at a step.
struct StandardTable {
    std::array<std::uint16_t, BUS_MAX + 1> of{};

    StandardTable()
    {
        std::array<std::uint16_t, STANDARD_MAX + 1> scaled{};
        for (std::size_t from = 0; from <= STANDARD_MAX; from += SBUS_CHANNELS) {
            std_sbus_data standard{};
            for (std::size_t k = 0; k < SBUS_CHANNELS; ++k)
                standard.channels[k] =
                    static_cast<std::uint16_t>(std::min<std::size_t>(from + k, STANDARD_MAX));
            sbus_data bus{};
            convert_std_sbus_data(&bus, &standard);
            for (std::size_t k = 0; k < SBUS_CHANNELS && from + k <= STANDARD_MAX; ++k)
                scaled[from + k] = bus.channels[k];
        }
        // The scaling never goes down, so one walk up both ranges fills it.
        std::size_t standard = 0;
        for (std::size_t value = 0; value <= BUS_MAX; ++value) {
            while (standard < STANDARD_MAX && scaled[standard] < value)
                ++standard;
            of[value] = static_cast<std::uint16_t>(standard);
        }
    }
};

} // namespace

bool is_sbus_end(std::uint8_t byte)
{
    return byte == 0x00 || ((byte & 0x0F) == 0x04 && byte <= 0x34);
}

SbusFrame unpack_sbus_frame(const std::uint8_t *bytes)
{
    SbusFrame frame;
    // The channel bits run from bit 0 of byte 1; each channel's 11 bits span
    // at most three bytes.
    for (std::size_t k = 0; k < SBUS_CHANNELS; ++k) {
        const std::size_t bit = 11 * k;
        const std::uint8_t *p = bytes + 1 + bit / 8;
        const std::uint32_t word = p[0] | p[1] << 8 | (bit % 8 > 5 ? p[2] << 16 : 0);
        frame.channels[k] = static_cast<std::uint16_t>(word >> (bit % 8) & BUS_MAX);
    }
    frame.flags = bytes[23];
    frame.end = bytes[24];
    return frame;
}

std::uint16_t sbus_standard_value(std::uint16_t bus)
{
    static const StandardTable table;
    return table.of[bus > BUS_MAX ? BUS_MAX : bus];
}

bool SbusReader::next(std::size_t &at, bool ended, SbusFrame &frame)
{
    const std::size_t size = held_.size();
    while (at < size) {
        const std::uint8_t *p = held_.data() + at;
        const std::size_t left = size - at;
        if (p[0] != SBUS_START_BYTE) {
            ++skipped_;
            ++at;
            continue;
        }
        if (left < SBUS_FRAME_BYTES)
            return false;
        if (!is_sbus_end(p[SBUS_FRAME_BYTES - 1])) {
            ++skipped_;
            ++at;
            continue;
        }
        if (left == SBUS_FRAME_BYTES && !ended)
            return false; // the next start byte decides
        if (left > SBUS_FRAME_BYTES && p[SBUS_FRAME_BYTES] != SBUS_START_BYTE) {
            ++skipped_;
            ++at;
            continue;
        }
        frame = unpack_sbus_frame(p);
        frame_offset_ = bytes_ - size + at;
        at += SBUS_FRAME_BYTES;
        return true;
    }
    return false;
}

} // namespace tool
