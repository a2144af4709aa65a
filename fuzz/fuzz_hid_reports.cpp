// Both HID parsers on arbitrary bytes and lengths: a report is either
// refused with the record untouched, or every field is as the layout gives.
// The first input byte is the length passed; the report buffer holds
// exactly the bytes that follow, so no parser may read past them unnoticed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "zorvane.h"

namespace {

const std::uint16_t SENTINEL = 0xC5C5;

unsigned le(const std::uint8_t *r, unsigned at) { return r[at] | unsigned(r[at + 1]) << 8u; }

void check_game_controller(const std::uint8_t *r, std::uint8_t len)
{
    game_controller_state s;
    for (auto &f : s.fields)
        f = SENTINEL;
    const std::uint8_t result = parse_hid_game_controller_device(&s, r, len);
    if (len != 19) {
        FUZZ_CHECK(result == 0);
        for (auto f : s.fields)
            FUZZ_CHECK(f == SENTINEL);
        return;
    }
    FUZZ_CHECK(result == 1);
    const unsigned low = 0x0F;
    const unsigned want[11] = {
        le(r, 0),
        le(r, 2),
        le(r, 4),
        r[6] | (r[7] & low) << 8u,
        unsigned(r[7] >> 4) | unsigned(r[8]) << 8u,
        r[9] | (r[10] & low) << 8u,
        unsigned(r[10] >> 4) | unsigned(r[11]) << 8u,
        r[12] | (r[13] & low) << 8u,
        unsigned(r[13] >> 4),
        le(r, 14),
        r[16],
    };
    for (unsigned k = 0; k < 11; ++k)
        FUZZ_CHECK(s.fields[k] == want[k]);
}

void check_compatible(const std::uint8_t *r, std::uint8_t len)
{
    port_values v;
    for (auto &w : v.words)
        w = SENTINEL;
    const std::uint8_t result = parse_hid_compatible_device(&v, r, len);
    if (len != 19 || r[0] != 0xFA) {
        FUZZ_CHECK(result == 0);
        for (auto w : v.words)
            FUZZ_CHECK(w == SENTINEL);
        return;
    }
    FUZZ_CHECK(result == 1);
    for (unsigned k = 0; k < 7; ++k)
        FUZZ_CHECK(v.words[k] == le(r, 4 + 2 * k));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The length passed never exceeds the bytes that are really there: the
    // caller owns that promise, the parsers must not read beyond it.
    const std::size_t held = size - 1 < 255 ? size - 1 : 255;
    const std::uint8_t len = static_cast<std::uint8_t>(data[0] % (held + 1));
    std::vector<std::uint8_t> report(data + 1, data + 1 + (len ? len : 1));
    check_game_controller(report.data(), len);
    check_compatible(report.data(), len);
    return 0;
}
