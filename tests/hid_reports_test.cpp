/*
 * Checks the two parsers of 19-byte HID reports, one unpacking eleven game-controller fields and
 * one reading seven words behind a head byte. Records are filled with 0xCCCC before a call, so a
 * field the parser fails to write shows, and so does a write to a record it should leave alone.
 * Accepted reports are compared with worked examples, single-byte probes and random bytes; refused
 * ones must return 0 and change nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "zorvane.h"

namespace {

using Report = std::vector<std::uint8_t>;
using Fields = std::array<std::uint16_t, 11>;

game_controller_state untouched_state()
{
    game_controller_state s;
    std::fill(std::begin(s.fields), std::end(s.fields), 0xCCCC);
    return s;
}

port_values untouched_values()
{
    port_values v;
    std::fill(std::begin(v.words), std::end(v.words), 0xCCCC);
    return v;
}

// Expects the report to be accepted and hands back the fields for comparison. The check inside is
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
Fields parse_game(const Report &r)
{
    game_controller_state s = untouched_state();
    EXPECT_EQ(parse_hid_game_controller_device(&s, r.data(), static_cast<std::uint8_t>(r.size())),
              1);
    Fields f;
    std::copy(std::begin(s.fields), std::end(s.fields), f.begin());
    return f;
}

TEST(GameControllerReport, UnpacksTheExampleReport)
{
    const Report r = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB, 0xCD, 0x11,
                      0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    // Bytes 7, 10 and 13 are each split between two fields: AB gives its low nibble B to the top
    // of 0x0B07 and its high nibble A to the bottom of 0xCD0A.
    const Fields want = {0x0201, 0x0403, 0x0605, 0x0B07, 0xCD0A, 0x0211,
                         0x3302, 0x0544, 0x0005, 0x7766, 0x0088};
    EXPECT_EQ(parse_game(r), want);
}

// One byte set at a time (low nibble 3, high nibble C) shows where each
// nibble of the report lands.
TEST(GameControllerReport, EachNibbleLandsInItsField)
{
    // Fields left out of an initialiser are zero, so a nibble that also lands somewhere else fails
    // the comparison.
    struct Case {
        unsigned byte;
        Fields fields;
    };
    const Case cases[] = {
        {0, {0x00C3}},
        {1, {0xC300}},
        {2, {0, 0x00C3}},
        {3, {0, 0xC300}},
        {4, {0, 0, 0x00C3}},
        {5, {0, 0, 0xC300}},
        {6, {0, 0, 0, 0x00C3}},
        {7, {0, 0, 0, 0x0300, 0x000C}},
        {8, {0, 0, 0, 0, 0xC300}},
        {9, {0, 0, 0, 0, 0, 0x00C3}},
        {10, {0, 0, 0, 0, 0, 0x0300, 0x000C}},
        {11, {0, 0, 0, 0, 0, 0, 0xC300}},
        {12, {0, 0, 0, 0, 0, 0, 0, 0x00C3}},
        {13, {0, 0, 0, 0, 0, 0, 0, 0x0300, 0x000C}},
        {14, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00C3}},
        {15, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC300}},
        {16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00C3}},
        {17, {}}, // not read
        {18, {}}, // not read
    };
    for (const auto &c : cases) {
        Report r(19, 0x00);
        r[c.byte] = 0xC3;
        EXPECT_EQ(parse_game(r), c.fields) << "byte " << c.byte;
    }
}

TEST(GameControllerReport, AnyNineteenBytesAreAccepted)
{
    std::mt19937 rng(19);
    for (int round = 0; round < 1000; ++round) {
        Report r(19);
        for (auto &b : r)
            b = static_cast<std::uint8_t>(rng());
        game_controller_state s = untouched_state();
        EXPECT_EQ(parse_hid_game_controller_device(&s, r.data(), 19), 1);
    }
}

TEST(CompatibleReport, UnpacksTheExampleReport)
{
    const Report r = {0xFA, 0xA5, 0x0E, 0x00, 0x10, 0x27, 0x00, 0x00, 0xFF, 0xFF,
                      0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x5F};
    port_values v = untouched_values();
    ASSERT_EQ(parse_hid_compatible_device(&v, r.data(), 19), 1);
    const std::uint16_t want[7] = {0x2710, 0x0000, 0xFFFF, 0x0001, 0x0002, 0x0003, 0x0004};
    EXPECT_EQ(std::memcmp(v.words, want, sizeof want), 0);
}

TEST(CompatibleReport, OnlyTheHeadByteIsTested)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        Report r(19);
        for (auto &b : r)
            b = static_cast<std::uint8_t>(rng());
        r[0] = 0xFA;
        port_values v = untouched_values();
        ASSERT_EQ(parse_hid_compatible_device(&v, r.data(), 19), 1);
        // Word k is bytes 4 + 2k and 5 + 2k, low byte first. The last one, k = 6, ends at byte 17,
        // so byte 18 may hold anything.
        for (unsigned k = 0; k < 7; ++k)
            ASSERT_EQ(v.words[k], r[4 + 2 * k] | r[5 + 2 * k] << 8);
    }
}

bool untouched(const game_controller_state &s)
{
    const game_controller_state u = untouched_state();
    return std::memcmp(&s, &u, sizeof s) == 0;
}

bool untouched(const port_values &v)
{
    const port_values u = untouched_values();
    return std::memcmp(&v, &u, sizeof v) == 0;
}

// Refused reports leave the record exactly as it was.
TEST(HidReports, RefusedReportsWriteNothing)
{
    // Every byte is a valid head, so the length alone causes the refusal, and the buffer really
    // holds the 255 bytes that the longest case declares.
    Report longest(255, 0xFA);
    for (std::uint8_t len : {0, 1, 18, 20, 64, 255}) {
        game_controller_state s = untouched_state();
        EXPECT_EQ(parse_hid_game_controller_device(&s, longest.data(), len), 0) << int(len);
        EXPECT_TRUE(untouched(s)) << int(len);

        port_values v = untouched_values();
        EXPECT_EQ(parse_hid_compatible_device(&v, longest.data(), len), 0) << int(len);
        EXPECT_TRUE(untouched(v)) << int(len);
    }
    // The length is right here, so the head alone causes the refusal; FB and F9 are the values on
    // either side of FA.
    for (std::uint8_t head : {0xFB, 0x00, 0x5F, 0xF9, 0xA5}) {
        Report r(19, 0x00);
        r[0] = head;
        port_values v = untouched_values();
        EXPECT_EQ(parse_hid_compatible_device(&v, r.data(), 19), 0) << int(head);
        EXPECT_TRUE(untouched(v)) << int(head);
    }
}

} // namespace
