/*
 * Checks the two command writers byte by byte in a 12-byte buffer filled with 0xCC. That value is
 * in none of the expected frames, so it exposes both a byte left unwritten and a write past the
 * frame's end. Each writer runs twice on the same buffer to show that a repeated call gives the
 * same frame.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "zorvane.h"

namespace {

using Buffer = std::array<std::uint8_t, 12>;

struct RequestCase {
    std::uint8_t param1, param2;
    std::array<std::uint8_t, 7> expected;
};

// The length bytes stay 02 00 even when a parameter equals the head FA or the tail 5F, as nothing
// is inserted.
const RequestCase request_cases[] = {
    {0x00, 0xFF, {0xFA, 0xE5, 0x02, 0x00, 0x00, 0xFF, 0x5F}},
    {0xFA, 0x5F, {0xFA, 0xE5, 0x02, 0x00, 0xFA, 0x5F, 0x5F}}, // no escaping
    {0x12, 0x34, {0xFA, 0xE5, 0x02, 0x00, 0x12, 0x34, 0x5F}}, // param1 first
};

TEST(UploadRequest, WritesExactlySevenBytesWithParametersUnchanged)
{
    for (const auto &c : request_cases) {
        Buffer buf;
        buf.fill(0xCC);
        for (int round = 0; round < 2; ++round) { // same bytes every time
            request_upload_port_data(buf.data(), c.param1, c.param2);
            for (std::size_t k = 0; k < 7; ++k)
                EXPECT_EQ(buf[k], c.expected[k]) << "byte " << k;
            for (std::size_t k = 7; k < buf.size(); ++k)
                EXPECT_EQ(buf[k], 0xCC) << "byte " << k << " beyond the frame";
        }
    }
}

TEST(UploadStop, WritesExactlyFiveBytes)
{
    Buffer buf;
    buf.fill(0xCC);
    for (int round = 0; round < 2; ++round) {
        stop_upload_port_data(buf.data());
        const std::uint8_t expected[] = {0xFA, 0xE4, 0x00, 0x00, 0x5F};
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_EQ(buf[k], expected[k]) << "byte " << k;
        for (std::size_t k = 5; k < buf.size(); ++k)
            EXPECT_EQ(buf[k], 0xCC) << "byte " << k << " beyond the frame";
    }
}

} // namespace
