// The SBUS reader against the library's own encoders: every frame they make,
// with any flags, reads back as it was sent, however the stream is split;
// bytes that make no frame are skipped and counted, never shown as a frame.
#include "formats/sbus_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zorvane.h"

namespace {

using tool::SbusFrame;
using tool::SbusReader;
using Bytes = std::vector<std::uint8_t>;

struct Sent {
    sbus_data channels;
    std::uint8_t flags;
    std::uint8_t end;
};

Bytes encoded(const sbus_data &channels, bool v2, std::uint8_t flags)
{
    Bytes frame(25);
    frame[0] = 0x0F;
    if (v2)
        encode_sbus_data_v2(frame.data(), &channels);
    else
        encode_sbus_data_v1(frame.data(), &channels);
    frame[23] = flags; // the encoders send no flags; a receiver does
    return frame;
}

// `n` frames of random channels and flags, v1 and v2 mixed.
Bytes random_stream(std::mt19937 &random, std::size_t n, std::vector<Sent> &sent)
{
    Bytes stream;
    for (std::size_t k = 0; k < n; ++k) {
        sbus_data channels;
        for (auto &c : channels.channels)
            c = static_cast<std::uint16_t>(random() % 2048);
        const auto flags = static_cast<std::uint8_t>(random() % 16);
        const Bytes frame = encoded(channels, random() % 2 == 0, flags);
        sent.push_back({channels, flags, frame[24]});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

struct Read {
    std::vector<SbusFrame> frames;
    unsigned long long skipped = 0;
};

// The stream fed in the pieces `cuts` marks (offsets, ascending), then ended.
Read read_split(const Bytes &stream, const std::vector<std::size_t> &cuts)
{
    SbusReader reader;
    Read read;
    const auto keep = [&read](const SbusFrame &f) {
        read.frames.push_back(f);
        return true;
    };
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        reader.feed(stream.data() + from, cut - from, keep);
        from = cut;
    }
    reader.feed(stream.data() + from, stream.size() - from, keep);
    reader.finish(keep);
    read.skipped = reader.skipped();
    EXPECT_EQ(reader.frames(), read.frames.size());
    EXPECT_EQ(25 * reader.frames() + reader.skipped(), stream.size()); // every byte accounted for
    return read;
}

Read read_whole(const Bytes &stream) { return read_split(stream, {}); }

void expect_same(const std::vector<SbusFrame> &a, const std::vector<SbusFrame> &b)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].channels, b[k].channels) << "frame " << k;
        EXPECT_EQ(a[k].flags, b[k].flags) << "frame " << k;
        EXPECT_EQ(a[k].end, b[k].end) << "frame " << k;
    }
}

TEST(SbusReader, EveryFrameTheEncodersMakeReadsBackWithItsFlagsAndEndByte)
{
    std::mt19937 random(34);
    std::vector<Sent> sent;
    const Bytes stream = random_stream(random, 200, sent);
    const Read read = read_whole(stream);
    ASSERT_EQ(read.frames.size(), sent.size());
    EXPECT_EQ(read.skipped, 0u);
    for (std::size_t k = 0; k < sent.size(); ++k) {
        for (std::size_t c = 0; c < 16; ++c)
            ASSERT_EQ(read.frames[k].channels[c], sent[k].channels.channels[c]) << k << " " << c;
        EXPECT_EQ(read.frames[k].flags, sent[k].flags);
        EXPECT_EQ(read.frames[k].end, sent[k].end);
        EXPECT_EQ(read.frames[k].ch17(), (sent[k].flags & 1) != 0);
        EXPECT_EQ(read.frames[k].ch18(), (sent[k].flags & 2) != 0);
        EXPECT_EQ(read.frames[k].frame_lost(), (sent[k].flags & 4) != 0);
        EXPECT_EQ(read.frames[k].failsafe(), (sent[k].flags & 8) != 0);
    }
}

// A capture with noise in it, so that the skipping is split too.
Bytes noisy_capture(std::mt19937 &random)
{
    std::vector<Sent> sent;
    Bytes stream = random_stream(random, 6, sent);
    stream.insert(stream.begin(), {0x0F, 0x00, 0x33, 0x0F});
    Bytes more = random_stream(random, 4, sent);
    more.resize(more.size() - 7); // the last frame cut short
    stream.insert(stream.begin() + 60, {0x0F, 0x0F, 0x55});
    stream.insert(stream.end(), more.begin(), more.end());
    return stream;
}

TEST(SbusReader, ACaptureSplitAnywhereGivesTheSameFramesAndTheSameSkippedCount)
{
    std::mt19937 random(7);
    const Bytes stream = noisy_capture(random);
    const Read whole = read_whole(stream);
    ASSERT_GT(whole.frames.size(), 5u);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const Read split = read_split(stream, {cut});
        expect_same(split.frames, whole.frames);
        ASSERT_EQ(split.skipped, whole.skipped) << "cut at " << cut;
    }
    std::vector<std::size_t> every;
    for (std::size_t k = 1; k < stream.size(); ++k)
        every.push_back(k);
    const Read bytewise = read_split(stream, every);
    expect_same(bytewise.frames, whole.frames);
    EXPECT_EQ(bytewise.skipped, whole.skipped);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = random() % 40; at < stream.size(); at += 1 + random() % 40)
            cuts.push_back(at);
        const Read split = read_split(stream, cuts);
        expect_same(split.frames, whole.frames);
        ASSERT_EQ(split.skipped, whole.skipped) << "round " << round;
    }
}

// One frame of channels that all read `value`, as the encoder packs them.
Bytes same_channels(std::uint16_t value, std::uint8_t end = 0)
{
    sbus_data channels;
    for (auto &c : channels.channels)
        c = value;
    Bytes frame = encoded(channels, false, 0);
    frame[24] = end;
    return frame;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SbusReader, BytesThatMakeNoFrameAreSkippedAndCounted)
{
    const Bytes a = same_channels(100), b = same_channels(200, 0x14), c = same_channels(300);
    const Bytes zero = same_channels(0);
    const Bytes a_cut(a.begin(), a.begin() + 20);
    const Bytes a_tail(a.begin() + 5, a.end()); // a frame caught mid-way
    struct Case {
        const char *what;
        Bytes stream;
        std::size_t frames;
        unsigned long long skipped;
    } cases[] = {
        {"three frames", join({a, b, c}), 3, 0},
        {"stray bytes first", join({{0x00, 0xFF, 0x0F}, a, b}), 2, 3},
        {"stray start bytes between", join({a, b, {0x0F, 0x0F}, c}), 3, 2},
        // A frame needs the next start byte right after it.
        {"noise right after a frame", join({a, {0x42}, b, c}), 2, 26},
        // 0F 00, then channels of zeros: 00 lies 24 bytes on from the 0F.
        {"a stray start before a frame of zeros", join({a, {0x0F, 0x00}, zero, b}), 3, 2},
        {"a frame cut short between", join({a, a_cut, b, c}), 3, 20},
        {"a frame cut short at the end", join({a, b, a_cut}), 2, 20},
        {"a frame's tail first", join({a_tail, b, c}), 2, 20},
        {"a bad end byte", join({same_channels(100, 0x10), b}), 1, 25},
        {"an end byte of 0x44", join({same_channels(100, 0x44), b}), 1, 25},
        {"only noise", Bytes{0x0F, 0x00, 0x0F, 0x04}, 0, 4},
        {"nothing", Bytes{}, 0, 0},
    };
    for (const Case &test : cases) {
        const Read read = read_whole(test.stream);
        EXPECT_EQ(read.frames.size(), test.frames) << test.what;
        EXPECT_EQ(read.skipped, test.skipped) << test.what;
    }
}

// Channels that put 0F in the frame's bytes and 00 in the byte 24 on: caught
// mid-stream, such a 0F looks like a start with a valid end byte.
TEST(SbusReader, AStartByteInsideTheChannelsStartsNoFalseFrame)
{
    sbus_data channels{};
    channels.channels[0] = 0x0F << 3; // byte 2 reads 0F... below
    Bytes frame = encoded(channels, false, 0);
    frame[2] = 0x0F;
    frame[3] = 0x0F;
    const Bytes zero = same_channels(0); // all channel bytes 00: a valid end anywhere
    const Bytes stream = join({Bytes(frame.begin() + 2, frame.end()), zero, zero, frame, zero});
    const Read read = read_whole(stream);
    ASSERT_EQ(read.frames.size(), 4u);
    EXPECT_EQ(read.skipped, 23u);
    EXPECT_EQ(read.frames[0].channels, read_whole(zero).frames[0].channels);
}

TEST(SbusStandardValue, EveryStandardValueTheHostScalesReadsBackExactly)
{
    for (std::uint16_t value = 0; value <= 1200; ++value) {
        std_sbus_data standard{};
        standard.channels[0] = value;
        sbus_data bus{};
        convert_std_sbus_data(&bus, &standard);
        ASSERT_EQ(tool::sbus_standard_value(bus.channels[0]), value) << "bus " << bus.channels[0];
    }
    EXPECT_EQ(tool::sbus_standard_value(2047), 1200);
    EXPECT_EQ(tool::sbus_standard_value(0), 0);
    EXPECT_EQ(tool::sbus_standard_value(1), 1); // between steps: rounded up
}

} // namespace
