// SPDX-License-Identifier: MIT
// The two parsers for the device's 19-byte HID input reports.
#include "zorvane.h"

#include "frame.hpp"

using namespace zorvane;

namespace {

constexpr std::uint8_t HID_REPORT_LENGTH = 19;
// A compatible-device report is laid out like a port frame: its words start
// where a frame's payload would.
constexpr std::size_t COMPATIBLE_WORDS_OFFSET = FRAME_HEADER_SIZE;

inline std::uint16_t low_nibble_high_byte(std::uint8_t low, std::uint8_t nibble_byte)
{
    return static_cast<std::uint16_t>(low | (nibble_byte & 0x0F) << 8);
}

// The high nibble lands in bits 0-3 and the next byte in bits 8-15; hosts
// read these fields laid out exactly so.
inline std::uint16_t high_nibble_next_byte(std::uint8_t nibble_byte, std::uint8_t high)
{
    return static_cast<std::uint16_t>(nibble_byte >> 4 | high << 8);
}

} // namespace

extern "C" std::uint8_t parse_hid_game_controller_device(game_controller_state *state,
                                                         const std::uint8_t *report,
                                                         std::uint8_t len)
{
    if (len != HID_REPORT_LENGTH)
        return 0;
    const std::uint8_t *r = report;
    std::uint16_t *f = state->fields;
    f[0] = load_le16(r);
    f[1] = load_le16(r + 2);
    f[2] = load_le16(r + 4);
    f[3] = low_nibble_high_byte(r[6], r[7]);
    f[4] = high_nibble_next_byte(r[7], r[8]);
    f[5] = low_nibble_high_byte(r[9], r[10]);
    f[6] = high_nibble_next_byte(r[10], r[11]);
    f[7] = low_nibble_high_byte(r[12], r[13]);
    f[8] = static_cast<std::uint16_t>(r[13] >> 4);
    f[9] = load_le16(r + 14);
    f[10] = r[16];
    return 1;
}

extern "C" std::uint8_t parse_hid_compatible_device(port_values *values, const std::uint8_t *report,
                                                    std::uint8_t len)
{
    if (len != HID_REPORT_LENGTH || report[0] != FRAME_HEAD)
        return 0;
    const std::uint8_t *words = report + COMPATIBLE_WORDS_OFFSET;
    for (std::size_t k = 0; k < PORT_VALUES_WORDS; ++k)
        values->words[k] = load_le16(words + 2 * k);
    return 1;
}
