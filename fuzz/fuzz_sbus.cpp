// SBUS: every frame decodes, through an independent bit reader, to the
// channels sent (saturated at 2047), with flags 00, the caller's start byte
// kept and the right end byte; the v2 end byte follows its cycle from
// wherever the process-wide counter stands. Scaling agrees with the formula.
#include <algorithm>
#include <vector>

#include "check.hpp"
#include "sbus_model.hpp"
#include "zorvane.h"

namespace {

std::size_t v2_phase = 4; // unknown until the first v2 frame

void check_frame(const model::SbusFrame &f, const sbus_data &d, std::uint8_t start)
{
    FUZZ_CHECK(f[0] == start);
    FUZZ_CHECK(f[23] == 0x00);
    const auto read = model::read_channels(f);
    for (unsigned k = 0; k < 16; ++k)
        FUZZ_CHECK(read[k] == std::min<std::uint16_t>(d.channels[k], 2047));
}

void check_v2_end(std::uint8_t end)
{
    const std::uint8_t ends[] = {0x04, 0x14, 0x24, 0x34};
    if (v2_phase == 4) {
        const auto at = std::find(std::begin(ends), std::end(ends), end);
        FUZZ_CHECK(at != std::end(ends));
        v2_phase = static_cast<std::size_t>(at - std::begin(ends));
    } else {
        v2_phase = (v2_phase + 1) % 4;
        FUZZ_CHECK(end == ends[v2_phase]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Each 33 bytes: 16 little-endian channel values and a start byte.
    for (std::size_t at = 0; at + 33 <= size; at += 33) {
        const std::uint8_t *p = data + at;
        sbus_data d;
        std_sbus_data std_values;
        for (unsigned k = 0; k < 16; ++k) {
            d.channels[k] = static_cast<std::uint16_t>(p[2 * k] | p[2 * k + 1] << 8);
            std_values.channels[k] = d.channels[k];
        }
        const std::uint8_t start = p[32];

        std::vector<std::uint8_t> buf(25, 0xEE); // exact size: overruns are caught
        buf[0] = start;
        encode_sbus_data_v1(buf.data(), &d);
        model::SbusFrame f;
        std::copy(buf.begin(), buf.end(), f.begin());
        check_frame(f, d, start);
        FUZZ_CHECK(f[24] == 0x00);

        encode_sbus_data_v2(buf.data(), &d);
        std::copy(buf.begin(), buf.end(), f.begin());
        check_frame(f, d, start);
        check_v2_end(f[24]);

        sbus_data scaled;
        convert_std_sbus_data(&scaled, &std_values);
        for (unsigned k = 0; k < 16; ++k)
            FUZZ_CHECK(scaled.channels[k] == model::expected_std_to_sbus(std_values.channels[k]));
    }
    return 0;
}
