/*
 * Exercises the SBUS scaling and frame packing functions against fixed byte tables and an
 * independent bit reader. Channel sets are built by small helpers, encoded into a 25-byte frame,
 * then compared with literal bytes or decoded again and compared with the input. Saturation at
 * 2047 is checked in both stages, scaling and packing. The v2 encoder's end byte depends on how
 * many v2 frames the process has already encoded, so its cycle test takes its starting point from
 * the first frame it sees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sbus_model.hpp"
#include "zorvane.h"

using model::SbusFrame;

namespace {

sbus_data all(std::uint16_t v)
{
    sbus_data d;
    std::fill(std::begin(d.channels), std::end(d.channels), v);
    return d;
}

SbusFrame encode_v1(const sbus_data &d, std::uint8_t start = 0x0F)
{
    // The 0xCC fill makes a byte the encoder fails to write show up, since the tests expect zeros
    // in places such as bytes 23 and 24.
    SbusFrame f;
    f.fill(0xCC);
    f[0] = start;
    encode_sbus_data_v1(f.data(), &d);
    return f;
}

TEST(SbusScaling, ExamplesAtTheEdgesOfTheRange)
{
    // The factor is 1.706, truncated: 600 gives 1023.6 and so 1023, 1200 gives 2047.2 and so 2047.
    // From 1201, which gives 2048.9, the cap at 2047 takes over.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0, 0}, {1, 1}, {600, 1023}, {1199, 2045}, {1200, 2047}, {1201, 2047}, {65535, 2047},
    };
    for (const auto &[in, out] : cases) {
        std_sbus_data src = {};
        src.channels[7] = in;
        sbus_data dst;
        convert_std_sbus_data(&dst, &src);
        EXPECT_EQ(dst.channels[7], out) << in;
    }
}

TEST(SbusScaling, EveryInputAgreesWithTheFormulaAndMayWorkInPlace)
{
    // Steps of 16 with one value per channel cover all 65536 inputs exactly once in 4096 rounds.
    for (unsigned base = 0; base < 65536; base += 16) {
        std_sbus_data src;
        for (unsigned k = 0; k < 16; ++k)
            src.channels[k] = static_cast<std::uint16_t>(base + k);
        sbus_data dst;
        // This must run before the in-place call, which overwrites src. The expected value is
        // likewise recomputed from base + k, not read back from src.
        convert_std_sbus_data(&dst, &src);
        // In place: the same array as source and destination.
        convert_std_sbus_data(reinterpret_cast<sbus_data *>(&src), &src);
        for (unsigned k = 0; k < 16; ++k) {
            const auto want = model::expected_std_to_sbus(static_cast<std::uint16_t>(base + k));
            ASSERT_EQ(dst.channels[k], want) << base + k;
            ASSERT_EQ(src.channels[k], want) << base + k << " in place";
        }
    }
}

struct FrameCase {
    const char *name;
    sbus_data channels;
    // Bytes left out of an initialiser are zero, so {0x00, 0x04} also demands 20 zero bytes after
    // it. That pair is channel 0's bit 10, which lands in frame byte 2 as bit 2.
    std::array<std::uint8_t, 22> bytes; // frame bytes 1-22
};

sbus_data only(unsigned k, std::uint16_t v)
{
    sbus_data d = all(0);
    d.channels[k] = v;
    return d;
}

// clang-format off
const FrameCase frame_cases[] = {
    {"all 1024", all(1024), {0x00, 0x04, 0x20, 0x00, 0x01, 0x08, 0x40, 0x00, 0x02, 0x10, 0x80,
                             0x00, 0x04, 0x20, 0x00, 0x01, 0x08, 0x40, 0x00, 0x02, 0x10, 0x80}},
    {"all 2047", all(2047), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"all 0", all(0), {}},
    {"c0 = 0x400", only(0, 0x400), {0x00, 0x04}},
    {"c15 = 2047", only(15, 2047), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0xFF}},
    // Above the bus maximum a value saturates and leaves its neighbour alone.
    {"c0 = 2048", only(0, 2048), {0xFF, 0x07}},
    {"c0 = 65535", only(0, 65535), {0xFF, 0x07}},
    {"all 65535", all(65535), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};
// clang-format on

TEST(SbusFrame, KnownFrames)
{
    for (const auto &c : frame_cases) {
        SCOPED_TRACE(c.name);
        const SbusFrame f = encode_v1(c.channels, 0x0F);
        EXPECT_EQ(f[0], 0x0F);
        for (unsigned b = 0; b < 22; ++b)
            EXPECT_EQ(f[1 + b], c.bytes[b]) << "byte " << b + 1;
        EXPECT_EQ(f[23], 0x00);
        EXPECT_EQ(f[24], 0x00);
    }
}

// Every value in every channel position, with its neighbours set, reads back
// through an independent bit reader.
TEST(SbusFrame, EveryValueInEveryPositionReadsBack)
{
    for (unsigned k = 0; k < 16; ++k) {
        for (unsigned v = 0; v <= 2047; ++v) {
            // 0x5A5 has its lowest and highest of 11 bits set, so a packer that clears bits across
            // a channel boundary is caught.
            sbus_data d = all(0x5A5);
            d.channels[k] = static_cast<std::uint16_t>(v);
            const auto read = model::read_channels(encode_v1(d));
            for (unsigned j = 0; j < 16; ++j)
                ASSERT_EQ(read[j], d.channels[j])
                    << "channel " << k << " value " << v << " at " << j;
        }
    }
}

TEST(SbusFrame, RandomValuesReadBackSaturated)
{
    std::mt19937 rng(1706);
    for (int round = 0; round < 20000; ++round) {
        sbus_data d;
        // Odd rounds stay within 0..2047 and must read back unchanged; even rounds draw from all
        // 16 bits, so most values there exceed 2047 and test the clamp.
        for (auto &c : d.channels)
            c = static_cast<std::uint16_t>(round % 2 ? rng() % 2048 : rng() & 0xFFFF);
        const auto read = model::read_channels(encode_v1(d));
        for (unsigned j = 0; j < 16; ++j)
            ASSERT_EQ(read[j], std::min<std::uint16_t>(d.channels[j], 2047));
    }
}

// Only bytes 1-24 are written: the caller's start byte survives every
// encoding, by either encoder.
TEST(SbusFrame, StartByteSurvivesBothEncoders)
{
    SbusFrame f;
    f.fill(0xAB);
    for (int round = 0; round < 8; ++round) {
        // The largest value is 7 * 255 = 1785, below saturation. The frame is reused without
        // clearing, so bits left from the previous round would also show up.
        const sbus_data d = all(static_cast<std::uint16_t>(round * 255));
        if (round % 2)
            encode_sbus_data_v2(f.data(), &d);
        else
            encode_sbus_data_v1(f.data(), &d);
        EXPECT_EQ(f[0], 0xAB);
        EXPECT_EQ(f[23], 0x00);
        EXPECT_EQ(model::read_channels(f), model::read_channels(encode_v1(d)));
    }
}

// Each call advances the shared v2 counter by one step; the v1 encoding used for comparison does
// not.
std::uint8_t v2_end()
{
    SbusFrame f{};
    const sbus_data d = all(1024);
    encode_sbus_data_v2(f.data(), &d);
    EXPECT_EQ(model::read_channels(f), model::read_channels(encode_v1(d)));
    return f[24];
}

// The counter is shared by the whole process, so the test follows the cycle
// from wherever it stands: a thousand frames cross the 8-bit wrap several
// times, and v1 frames in between do not advance it.
TEST(SbusFrame, V2EndByteCyclesAcrossTheWrapAndV1LeavesItAlone)
{
    const std::uint8_t ends[] = {0x04, 0x14, 0x24, 0x34};
    const std::uint8_t first = v2_end();
    const auto at = std::find(std::begin(ends), std::end(ends), first);
    // Must stop the test here: an unknown end byte would give phase 4, which is not an index into
    // ends.
    ASSERT_NE(at, std::end(ends)) << int(first);
    std::size_t phase = static_cast<std::size_t>(at - std::begin(ends));
    for (int n = 0; n < 1000; ++n) {
        // As 7 and 4 share no factor, the v1 frames fall at every phase of the cycle in turn.
        if (n % 7 == 0)
            EXPECT_EQ(encode_v1(all(3))[24], 0x00);
        // The first call already used one step, so the phase moves before the comparison: after a
        // first byte of 0x24 (phase 2), the loop expects 0x34, then 0x04.
        phase = (phase + 1) % 4;
        ASSERT_EQ(v2_end(), ends[phase]) << "frame " << n;
    }
}

} // namespace
