// The tool's SBUS reader, on any bytes a line may carry. The input is the
// stream. Every frame it accepts is one the library's encoder makes: the
// channels encoded again, with the frame's start, flags and end bytes, give
// the very bytes it was read from. Every byte is in a frame or counted as
// skipped, and the same bytes fed in other pieces give the same frames and
// the same count.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "formats/sbus_frames.hpp"
#include "zorvane.h"

namespace {

struct Found {
    tool::SbusFrame frame;
    unsigned long long offset;
};

struct Read {
    std::vector<Found> frames;
    unsigned long long skipped = 0;
};

Read read(const std::uint8_t *data, std::size_t size, std::uint32_t seed)
{
    tool::SbusReader reader;
    Read out;
    const auto keep = [&](const tool::SbusFrame &f) {
        out.frames.push_back({f, reader.frame_offset()});
        return true;
    };
    std::mt19937 pieces(seed);
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = seed == 0 ? size : std::min<std::size_t>(size - at, pieces() % 60);
        reader.feed(data + at, n, keep);
        at += n;
    }
    reader.finish(keep);
    out.skipped = reader.skipped();
    FUZZ_CHECK(reader.bytes() == size);
    FUZZ_CHECK(25 * reader.frames() + reader.skipped() == size);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Read whole = read(data, size, 0);
    unsigned long long next = 0;
    for (const Found &found : whole.frames) {
        FUZZ_CHECK(found.offset >= next && found.offset + 25 <= size);
        next = found.offset + 25;
        sbus_data channels;
        for (std::size_t k = 0; k < 16; ++k)
            channels.channels[k] = found.frame.channels[k];
        std::uint8_t again[25] = {0x0F};
        encode_sbus_data_v1(again, &channels);
        again[23] = found.frame.flags;
        again[24] = found.frame.end;
        FUZZ_CHECK(std::memcmp(again, data + found.offset, 25) == 0);
    }
    const Read split = read(data, size, static_cast<std::uint32_t>(size) | 1u);
    FUZZ_CHECK(split.skipped == whole.skipped);
    FUZZ_CHECK(split.frames.size() == whole.frames.size());
    for (std::size_t k = 0; k < whole.frames.size(); ++k) {
        FUZZ_CHECK(split.frames[k].offset == whole.frames[k].offset);
        FUZZ_CHECK(split.frames[k].frame.channels == whole.frames[k].frame.channels);
    }
    return 0;
}
