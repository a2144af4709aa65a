#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "stream_model.hpp"
#include "zorvane.h"

using model::Bytes;

namespace {

constexpr std::uint16_t UNTOUCHED = 0xCCCC;

port_values fresh_values()
{
    port_values v;
    std::fill(std::begin(v.words), std::end(v.words), UNTOUCHED);
    return v;
}

port_table fresh_table()
{
    port_table t;
    std::fill(std::begin(t.words), std::end(t.words), UNTOUCHED);
    return t;
}

port_values counting_values(std::uint16_t base)
{
    port_values v;
    for (std::uint16_t k = 0; k < 7; ++k)
        v.words[k] = static_cast<std::uint16_t>(base + k);
    return v;
}

port_table counting_table(std::uint16_t base)
{
    port_table t;
    for (std::uint16_t k = 0; k < 32; ++k)
        t.words[k] = static_cast<std::uint16_t>(base + k);
    return t;
}

bool same(const port_values &a, const port_values &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const port_table &a, const port_table &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every test starts from an empty parser, whatever ran before it.
class PortStream : public ::testing::Test {
protected:
    void SetUp() override { model::drain_parser(); }

    // Feeds bytes in chunks of at most 255; returns whether any call
    // decoded a frame.
    bool feed(const Bytes &bytes, std::size_t chunk = 255)
    {
        bool decoded = false;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::size_t n = std::min(chunk, bytes.size() - at);
            decoded = parse_port_data(bytes.data() + at, static_cast<std::uint8_t>(n), &values,
                                      &table) == 1 ||
                      decoded;
        }
        return decoded;
    }

    port_values values = fresh_values();
    port_table table = fresh_table();
};

const port_values V1 = counting_values(0x1100);
const port_values V2 = counting_values(0x2200);
const port_table T1 = counting_table(0x3300);

TEST_F(PortStream, DecodesEachPayloadTypeIntoItsRecords)
{
    EXPECT_TRUE(feed(model::port_data(model::values_payload(V1))));
    EXPECT_TRUE(same(values, V1));
    EXPECT_TRUE(same(table, fresh_table()));

    values = fresh_values();
    EXPECT_TRUE(feed(model::port_data(model::table_payload(T1))));
    EXPECT_TRUE(same(values, fresh_values()));
    EXPECT_TRUE(same(table, T1));

    table = fresh_table();
    EXPECT_TRUE(feed(model::port_data(model::both_payload(V2, T1))));
    EXPECT_TRUE(same(values, V2));
    EXPECT_TRUE(same(table, T1));
}

TEST_F(PortStream, WordsAreLittleEndian)
{
    Bytes payload(15, 0);
    payload[1] = 0x34;
    payload[2] = 0x12;
    EXPECT_TRUE(feed(model::port_data(payload)));
    EXPECT_EQ(values.words[0], 0x1234);
}

TEST_F(PortStream, LaterFramesInOneChunkOverwriteEarlierOnes)
{
    Bytes stream = model::port_data(model::values_payload(V1));
    model::append(stream, model::port_data(model::both_payload(V2, T1)));
    ASSERT_EQ(std::count(stream.begin(), stream.end(), 0xFA), 2);
    EXPECT_TRUE(feed(stream));
    EXPECT_TRUE(same(values, V2));
    EXPECT_TRUE(same(table, T1));
}

TEST_F(PortStream, NullRecordsSkipOnlyTheirOwnRecord)
{
    const Bytes both = model::port_data(model::both_payload(V1, T1));
    port_table t = fresh_table();
    EXPECT_EQ(parse_port_data(both.data(), static_cast<std::uint8_t>(both.size()), nullptr, &t), 1);
    EXPECT_TRUE(same(t, T1)); // word 0 from payload offsets 15-16

    port_values v = fresh_values();
    EXPECT_EQ(parse_port_data(both.data(), static_cast<std::uint8_t>(both.size()), &v, nullptr), 1);
    EXPECT_TRUE(same(v, V1));

    // With no records at all the frame is still taken.
    EXPECT_EQ(
        parse_port_data(both.data(), static_cast<std::uint8_t>(both.size()), nullptr, nullptr), 1);
}

Bytes typed_payload(std::uint8_t type, std::size_t size)
{
    Bytes p(size, 0x77);
    p[0] = type;
    return p;
}

// Frames that are taken from the stream without writing anything: the call
// still reports the frame.
TEST_F(PortStream, FramesThatWriteNothingStillCount)
{
    const Bytes cases[] = {
        {0xFA, 0xA5, 0x00, 0x00, 0x5F},         // no payload at all
        model::port_data({0x03, 1, 2, 3}),      // unknown type
        model::port_data(Bytes(40, 0x5F)),      // type 0x5F
        model::port_data(Bytes(20, 0xFF)),      // type 0xFF
        model::port_data({0x00, 0x11, 0x22}),   // type 0, 3 of 15 bytes
        model::port_data(Bytes(14, 0x00)),      // type 0, one byte short
        model::port_data(typed_payload(1, 64)), // type 1, one byte short
        model::port_data(typed_payload(2, 78)), // type 2, one byte short
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_TRUE(feed(c));
        EXPECT_TRUE(same(values, fresh_values()));
        EXPECT_TRUE(same(table, fresh_table()));
    }
}

TEST_F(PortStream, PayloadBeyondATypesNeedIsIgnored)
{
    Bytes payload = model::values_payload(V1);
    payload.resize(40, 0xEE);
    EXPECT_TRUE(feed(model::port_data(payload)));
    EXPECT_TRUE(same(values, V1));
    EXPECT_TRUE(same(table, fresh_table()));
}

TEST_F(PortStream, OtherFramesAndStrayBytesDecodeNothing)
{
    const Bytes cases[] = {
        {0xFA, 0x10, 0x02, 0x00, 0x01, 0x02, 0x5F},          // another command
        model::frame(0xE5, {0x01, 0x02}),                    // an upload request
        {0x00, 0x11, 0x5F, 0xA5, 0xE5, 0x7F},                // no head byte
        model::frame(0xA5, model::values_payload(V1), 0x00), // wrong tail
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_FALSE(feed(c));
        EXPECT_TRUE(same(values, fresh_values()));
    }
}

TEST_F(PortStream, UploadRequestBeforePortDataIsPassedOver)
{
    Bytes stream = model::frame(0xE5, {0x01, 0x02});
    model::append(stream, model::port_data(model::values_payload(V1)));
    EXPECT_TRUE(feed(stream));
    EXPECT_TRUE(same(values, V1));
}

// Where the scan resumes after a frame decides which nested frames are seen:
// a well-formed frame of another command is searched again from its second
// byte; a port-data frame, a request and a frame with a wrong tail resume at
// head + length + 1, past anything nested in their first bytes.
TEST_F(PortStream, ResumePositionDecidesWhetherANestedFrameIsSeen)
{
    const Bytes inner = model::port_data(model::values_payload(V1));
    struct Case {
        std::uint8_t command, tail;
        bool inner_decoded;
    };
    // clang-format off
    const Case cases[] = {
        {0x10, 0x5F, true},
        {0x00, 0x5F, true},
        {0xE5, 0x5F, false},
        {0xA5, 0x00, false},
        {0x10, 0x00, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " tail " << int(c.tail));
        model::drain_parser();
        values = fresh_values();
        EXPECT_EQ(feed(model::frame(c.command, inner, c.tail)), c.inner_decoded);
        EXPECT_EQ(same(values, V1), c.inner_decoded);
    }
}

// A head byte among the last bytes of a decoded frame is searched again. Here
// it reads as a frame with a wrong tail whose length reaches into the next
// frame, and that next frame is passed over.
TEST_F(PortStream, HeadInTheLastPayloadByteIsSearchedAgain)
{
    port_values last = V1;
    last.words[6] = 0xFA00; // last payload byte is 0xFA
    Bytes stream = model::port_data(model::values_payload(last));
    model::append(stream, {0x04, 0x00}); // with the tail: FA 5F 04 00, N = 4
    model::append(stream, model::port_data(model::values_payload(V2)));
    EXPECT_TRUE(feed(stream));
    EXPECT_TRUE(same(values, last));
}

// The bytes right after a decoded frame's tail, and the frame's own last
// bytes, are decided like any others: a frame that follows directly, a head
// whose length can never fit, heads whose header is not held yet, and a head
// among the frame's last payload bytes. Every case in every chunk size must
// match the reference after each call.
TEST_F(PortStream, WhatFollowsADecodedFrameIsDecidedLikeAnyOtherBytes)
{
    port_values head_at_end = V1;
    head_at_end.words[6] = 0xFA00; // last payload byte is 0xFA
    port_values heads_before_end = V1;
    heads_before_end.words[5] = 0xFA00; // third-last payload byte is 0xFA
    heads_before_end.words[6] = 0x00FA; // and the second-last
    const Bytes second = model::port_data(model::values_payload(V2));
    const Bytes never_fits{0xFA, 0xA5, 0xF0, 0x01}; // 496 payload bytes
    const Bytes just_fits{0xFA, 0x10, 0xEF, 0x01};  // 495 payload bytes
    const std::vector<Bytes> firsts{
        model::port_data(model::values_payload(V1)),
        model::port_data(model::values_payload(head_at_end)),
        model::port_data(model::values_payload(heads_before_end)),
        model::port_data({}), // no payload: resumes at its own command byte
    };
    const std::vector<Bytes> followers{
        second,
        never_fits,
        just_fits,
        {0xFA},
        {0xFA, 0xA5, 0x0F},
        {0xFA, 0xFA, 0xFA},
        {0x5F, 0xFA, 0xA5},
        {0xFA, 0x00, 0x00, 0x00}, // after a last payload byte 0xFA: a frame of 250 bytes
    };
    for (std::size_t f = 0; f < firsts.size(); ++f) {
        for (std::size_t g = 0; g < followers.size(); ++g) {
            Bytes stream = firsts[f];
            model::append(stream, followers[g]);
            model::append(stream, second);
            model::append(stream, Bytes(300, 0x00)); // every frame decided by the end
            for (const std::size_t chunk : {1, 3, 19, 20, 21, 64, 255}) {
                SCOPED_TRACE(testing::Message()
                             << "first " << f << " follower " << g << " chunk " << chunk);
                model::drain_parser();
                port_values v = fresh_values();
                port_table t = fresh_table();
                std::size_t frames = 0;
                for (std::size_t at = 0; at < stream.size();) {
                    const std::size_t n = std::min(chunk, stream.size() - at);
                    const std::uint8_t result =
                        parse_port_data(stream.data() + at, static_cast<std::uint8_t>(n), &v, &t);
                    at += n;
                    const model::Outcome want = model::reference(stream, at);
                    ASSERT_EQ(result, want.frames > frames ? 1 : 0) << "at " << at;
                    frames = want.frames;
                    ASSERT_TRUE(same(v, want.values_written ? want.values : fresh_values()))
                        << "at " << at;
                }
            }
        }
    }
}

TEST_F(PortStream, FrameSplitAfterAnyByteDecodesOnTheCallThatCompletesIt)
{
    const Bytes f = model::port_data(model::both_payload(V1, T1));
    for (std::size_t cut = 1; cut < f.size(); ++cut) {
        SCOPED_TRACE(cut);
        values = fresh_values();
        table = fresh_table();
        EXPECT_EQ(parse_port_data(f.data(), static_cast<std::uint8_t>(cut), &values, &table), 0);
        EXPECT_TRUE(same(values, fresh_values()));
        EXPECT_EQ(parse_port_data(f.data() + cut, static_cast<std::uint8_t>(f.size() - cut),
                                  &values, &table),
                  1);
        EXPECT_TRUE(same(values, V1));
        EXPECT_TRUE(same(table, T1));
    }
}

TEST_F(PortStream, LoneHeadAtTheEndOfAChunkIsCarried)
{
    const Bytes f = model::port_data(model::values_payload(V1));
    EXPECT_FALSE(feed({0x00, 0x11, 0xFA}));
    EXPECT_TRUE(feed(Bytes(f.begin() + 1, f.end())));
    EXPECT_TRUE(same(values, V1));
}

TEST_F(PortStream, EmptyChunkChangesNothing)
{
    const Bytes f = model::port_data(model::values_payload(V1));
    EXPECT_EQ(parse_port_data(f.data(), 10, &values, &table), 0);
    EXPECT_EQ(parse_port_data(f.data(), 0, &values, &table), 0);
    EXPECT_EQ(parse_port_data(f.data() + 10, 10, &values, &table), 1);
    EXPECT_TRUE(same(values, V1));
}

// The largest frame that fits the 500-byte buffer completes.
TEST_F(PortStream, FrameOfFiveHundredBytesCompletes)
{
    Bytes payload = model::values_payload(V1);
    payload.resize(495, 0x00);
    const Bytes f = model::port_data(payload);
    ASSERT_EQ(f.size(), 500u);
    for (std::size_t chunk : {255u, 100u, 1u}) {
        values = fresh_values();
        EXPECT_TRUE(feed(f, chunk));
        EXPECT_TRUE(same(values, V1));
    }
}

// A head that declares more than 495 payload bytes could never complete;
// it is no head, so the frame right behind it is decoded in the same call.
TEST_F(PortStream, HeadThatCouldNeverCompleteIsNoHead)
{
    for (std::uint16_t n : {496, 0x1FF, 0xA5FA, 0xFFFF}) {
        SCOPED_TRACE(n);
        values = fresh_values();
        Bytes stream{0xFA, 0xA5, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
        model::append(stream, model::port_data(model::values_payload(V1)));
        EXPECT_TRUE(feed(stream));
        EXPECT_TRUE(same(values, V1));
    }
}

// Every length that fits makes a head, wherever the head falls in the
// 16-byte (or 8-byte) blocks the search tests at a time: the frame is
// decoded, alone in the stream or right behind a head that can never fit.
TEST_F(PortStream, EveryLengthThatFitsMakesAHeadAtEveryBlockOffset)
{
    for (std::size_t length = 0; length <= 495; ++length) {
        Bytes payload = model::values_payload(V1);
        payload.resize(length, 0x00);
        const Bytes f = model::port_data(payload);
        for (std::size_t offset = 0; offset < 17; ++offset) {
            SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
            Bytes stream(offset, 0x00);
            if (offset % 2)
                model::append(stream, {0xFA, 0xA5, 0xF0, 0x01}); // 496: no head
            model::append(stream, f);
            model::drain_parser();
            values = fresh_values();
            ASSERT_TRUE(feed(stream));
            ASSERT_TRUE(same(values, length >= 15 ? V1 : fresh_values()));
        }
    }
}

// 246 carried bytes and a 255-byte chunk exceed the buffer: the chunk is
// taken in parts and none of its bytes is lost.
TEST_F(PortStream, ChunkThatOverflowsTheBufferIsTakenInParts)
{
    Bytes big_payload = model::values_payload(V1);
    big_payload.resize(495, 0x00);
    const Bytes big = model::port_data(big_payload); // 500 bytes
    const Bytes next = model::port_data(model::values_payload(V2));

    Bytes stream = big;
    model::append(stream, next);
    EXPECT_EQ(parse_port_data(stream.data(), 246, &values, &table), 0);
    // 254 bytes complete the big frame; the 255th is the next frame's head.
    EXPECT_EQ(parse_port_data(stream.data() + 246, 255, &values, &table), 1);
    EXPECT_TRUE(same(values, V1));
    EXPECT_EQ(parse_port_data(stream.data() + 501, static_cast<std::uint8_t>(next.size() - 1),
                              &values, &table),
              1);
    EXPECT_TRUE(same(values, V2));
}

// A stray head followed by bytes that read as a long length swallows the
// bytes it claims, but the parser recovers behind them.
TEST_F(PortStream, StrayHeadWithALongLengthDoesNotWedgeTheParser)
{
    Bytes stream{0xFA, 0x00, 0x90, 0x01}; // N = 400
    for (std::uint16_t k = 0; k < 60; ++k)
        model::append(stream, model::port_data(model::values_payload(counting_values(k))));
    EXPECT_TRUE(feed(stream));
    EXPECT_TRUE(same(values, counting_values(59)));
}

// The property a host relies on: however the stream is cut into chunks,
// after every call the records hold what the frames in the bytes fed so far
// give, and the result says whether this call took a port-data frame.
TEST_F(PortStream, StreamSplitAnywhereDecodesLikeTheWholeStream)
{
    std::mt19937 rng(20261214);
    for (int round = 0; round < 200; ++round) {
        model::drain_parser();
        const Bytes stream = model::random_stream(rng, 60);
        const bool with_values = round % 4 != 1, with_table = round % 4 != 2;
        port_values v = fresh_values();
        port_table t = fresh_table();
        std::size_t frames = 0, at = 0;
        const std::size_t max_chunk = round % 3 == 0 ? 8 : 255;
        while (at < stream.size()) {
            const std::size_t n =
                std::min<std::size_t>(rng() % (max_chunk + 1), stream.size() - at);
            const std::uint8_t result =
                parse_port_data(stream.data() + at, static_cast<std::uint8_t>(n),
                                with_values ? &v : nullptr, with_table ? &t : nullptr);
            at += n;
            const model::Outcome expected = model::reference(stream, at);
            ASSERT_EQ(result, expected.frames > frames ? 1 : 0)
                << "round " << round << " at " << at;
            frames = expected.frames;
            const port_values want_v =
                with_values && expected.values_written ? expected.values : fresh_values();
            const port_table want_t =
                with_table && expected.table_written ? expected.table : fresh_table();
            ASSERT_TRUE(same(v, want_v)) << "round " << round << " at " << at;
            ASSERT_TRUE(same(t, want_t)) << "round " << round << " at " << at;
        }
    }
}

// ---- Every frame, fed up to each tail byte ----------------------------------

// What a host sees of a frame: where the call that decoded it ended, and the
// records then.
struct Shown {
    std::size_t end;
    port_values values;
    port_table table;
};

bool operator==(const Shown &a, const Shown &b)
{
    return a.end == b.end && same(a.values, b.values) && same(a.table, b.table);
}

std::ostream &operator<<(std::ostream &os, const Shown &s) { return os << "frame at " << s.end; }

// Feeds the stream in the pieces that end at each of `ends`, none longer
// than 255 bytes, and lists each call that decoded a frame; the parser goes
// on from where it is.
std::vector<Shown> shown_continuing(const Bytes &stream, const std::vector<std::size_t> &ends)
{
    std::vector<Shown> shown;
    port_values v = fresh_values();
    port_table t = fresh_table();
    std::size_t at = 0;
    for (const std::size_t end : ends) {
        while (at < end) {
            const std::size_t n = std::min<std::size_t>(255, end - at);
            const bool decoded =
                parse_port_data(stream.data() + at, static_cast<std::uint8_t>(n), &v, &t) == 1;
            at += n;
            if (decoded)
                shown.push_back({at, v, t});
        }
    }
    return shown;
}

std::vector<Shown> shown_feeding(const Bytes &stream, const std::vector<std::size_t> &ends)
{
    model::drain_parser();
    return shown_continuing(stream, ends);
}

// One byte per call: each call that decodes decodes the frames whose tails
// it brings.
std::vector<std::size_t> every_byte(const Bytes &stream)
{
    std::vector<std::size_t> ends(stream.size());
    for (std::size_t k = 0; k < stream.size(); ++k)
        ends[k] = k + 1;
    return ends;
}

// Up to and including each 5F, and the rest.
std::vector<std::size_t> each_tail(const Bytes &stream)
{
    std::vector<std::size_t> ends;
    for (std::size_t k = 0; k < stream.size(); ++k)
        if (stream[k] == 0x5F)
            ends.push_back(k + 1);
    ends.push_back(stream.size());
    return ends;
}

// What the reference shows one byte at a time.
std::vector<Shown> shown_by_reference(const Bytes &stream)
{
    std::vector<Shown> shown;
    model::ReferenceScanner scanner;
    std::size_t frames = 0;
    for (std::size_t end = 1; end <= stream.size(); ++end) {
        scanner.advance(stream, end);
        if (scanner.out.frames > frames)
            shown.push_back({end, scanner.out.values_written ? scanner.out.values : fresh_values(),
                             scanner.out.table_written ? scanner.out.table : fresh_table()});
        frames = scanner.out.frames;
    }
    return shown;
}

// Streams made to test where frames are decided: frames nested in frames of
// other commands (whole or with a wrong tail), port-data frames holding 5F
// and FA, heads at the edges of what fits (495, 496, FA 01), runs of 5F and
// of FA, and noise drawn from the bytes that matter.
Bytes adversarial_stream(std::mt19937 &rng)
{
    const std::uint8_t alphabet[] = {0xFA, 0x5F, 0xA5, 0xE5, 0x00, 0x01, 0xEF, 0xF0, 0x0F};
    auto pick = [&] { return alphabet[rng() % sizeof alphabet]; };
    Bytes s;
    for (int piece = 0; piece < 24; ++piece) {
        switch (rng() % 8) {
        case 0: model::append(s, model::random_stream(rng, 1 + rng() % 4)); break;
        case 1: { // port-data frames inside frames of other commands
            port_values v;
            for (auto &w : v.words)
                w = static_cast<std::uint16_t>(pick() | pick() << 8);
            Bytes f = model::port_data(model::values_payload(v));
            for (std::size_t depth = 1 + rng() % 4; depth > 0; --depth) {
                Bytes outer = model::port_data(model::values_payload(v));
                model::append(outer, f);
                f = model::frame(rng() % 3 ? static_cast<std::uint8_t>(0x10 + depth)
                                           : static_cast<std::uint8_t>(0xA5),
                                 outer, rng() % 4 ? 0x5F : pick());
            }
            model::append(s, f);
            break;
        }
        case 2: {
            Bytes payload(1 + rng() % 30);
            for (auto &b : payload)
                b = pick();
            payload[0] = static_cast<std::uint8_t>(rng() % 3);
            model::append(s, model::port_data(payload));
            break;
        }
        case 3: {
            const std::uint16_t lengths[] = {495, 496, 0x01FA, 0x01FF, 0x0200};
            const std::uint16_t n = lengths[rng() % 5];
            model::append(
                s, {0xFA, 0xA5, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
            break;
        }
        case 4:
            for (std::size_t k = rng() % 40; k > 0; --k)
                model::append(s, {0xFA, 0x01});
            break;
        case 5: s.resize(s.size() + rng() % 12, rng() % 2 ? 0x5F : 0xFA); break;
        case 6: { // the largest frame that fits
            Bytes payload = model::values_payload(V2);
            payload.resize(495, pick());
            model::append(s, model::port_data(payload));
            break;
        }
        default:
            for (std::size_t k = rng() % 50; k > 0; --k)
                s.push_back(pick());
            break;
        }
    }
    return s;
}

// A frame is decided only when the byte at its tail's place arrives, and a
// port-data frame only when that byte is 5F. So feeding each piece up to and
// including a 5F shows exactly the frames, records and all, that one byte
// per call shows, and both are what the reference shows.
TEST_F(PortStream, FeedingUpToEachTailShowsTheFramesOneBytePerCallShows)
{
    std::mt19937 rng(5);
    std::size_t frames = 0;
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        const Bytes stream =
            round % 3 == 0 ? model::random_stream(rng, 60) : adversarial_stream(rng);
        const std::vector<Shown> by_byte = shown_feeding(stream, every_byte(stream));
        ASSERT_EQ(by_byte, shown_by_reference(stream));
        ASSERT_EQ(shown_feeding(stream, each_tail(stream)), by_byte);
        frames += by_byte.size();
    }
    EXPECT_GT(frames, 5000u);
}

// Port-data frames nested up to 30 deep in frames of another command, their
// heads four bytes apart, some levels opening with heads that can never fit
// (FA 01 repeated, a length of 496) or ending in a wrong tail. The parser
// walks past such levels a head at a time and tests their blocks for head
// bytes alone, so a head that can never fit is met there, among heads that
// do; the frames behind it must be found as the reference finds them.
Bytes nested_with_heads_that_never_fit(std::mt19937 &rng)
{
    Bytes s;
    for (int unit = 0; unit < 6; ++unit) {
        Bytes f = model::port_data(
            model::values_payload(counting_values(static_cast<std::uint16_t>(rng() % 0x1000))));
        for (std::size_t depth = 1 + rng() % 30; depth > 0; --depth) {
            Bytes level;
            switch (rng() % 4) {
            case 0:
                for (std::size_t k = 1 + rng() % 4; k > 0; --k)
                    model::append(level, {0xFA, 0x01});
                break;
            case 1: model::append(level, {0xFA, 0x01, 0xF0, 0x01}); break;
            default: break;
            }
            model::append(level, f);
            f = model::frame(0x01, level, rng() % 20 ? 0x5F : 0x00);
        }
        model::append(s, f);
    }
    return s;
}

// Reads of 255 bytes, the first `first` bytes long so that they fall
// differently on the frames from stream to stream: after each, the records
// and the result are the reference's for the bytes so far.
void expect_reads_of_255_as_the_reference(const Bytes &stream, std::size_t first)
{
    model::drain_parser();
    port_values v = fresh_values();
    port_table t = fresh_table();
    std::size_t decided = 0;
    for (std::size_t at = 0, n = first; at < stream.size(); n = 255) {
        n = std::min(n, stream.size() - at);
        const std::uint8_t result =
            parse_port_data(stream.data() + at, static_cast<std::uint8_t>(n), &v, &t);
        at += n;
        const model::Outcome want = model::reference(stream, at);
        ASSERT_EQ(result, want.frames > decided ? 1 : 0) << "at " << at;
        decided = want.frames;
        ASSERT_TRUE(same(v, want.values_written ? want.values : fresh_values())) << "at " << at;
        ASSERT_TRUE(same(t, want.table_written ? want.table : fresh_table())) << "at " << at;
    }
}

// Streams from make, fed up to each tail and in 255-byte reads (the first
// cut shorter from stream to stream): frames, records and results are the
// reference's. frames: how many the streams held.
template <class Make>
void expect_streams_as_the_reference(Make make, unsigned seed, int rounds, std::size_t &frames)
{
    std::mt19937 rng(seed);
    frames = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const Bytes stream = make(rng);
        const std::vector<Shown> expected = shown_by_reference(stream);
        ASSERT_EQ(shown_feeding(stream, each_tail(stream)), expected);
        expect_reads_of_255_as_the_reference(stream, static_cast<std::size_t>(round % 255 + 1));
        frames += expected.size();
    }
}

TEST_F(PortStream, HeadsThatNeverFitAmongNestedFramesHideNoFrame)
{
    std::size_t frames = 0;
    expect_streams_as_the_reference(nested_with_heads_that_never_fit, 35, 300, frames);
    EXPECT_GT(frames, 500u);
}

// Frames that each enclose one whole frame, up to 40 deep: every head four
// bytes after the one around it, every length five less, the tails in a
// row, so that the parser walks past level after level. A byte or two of
// each unit is changed (to a head byte, a tail, a command it acts on, or
// anything): a level that is no longer so must stop it where the reference
// stops, whichever of its levels that is.
Bytes enclosed_with_bytes_changed(std::mt19937 &rng)
{
    const std::uint8_t alphabet[] = {0xFA, 0x5F, 0xA5, 0xE5, 0x00, 0x01, 0x14, 0x0F};
    auto pick = [&] { return alphabet[rng() % sizeof alphabet]; };
    Bytes s;
    for (int unit = 0; unit < 6; ++unit) {
        Bytes f;
        if (rng() % 4) {
            f = model::port_data(
                model::values_payload(counting_values(static_cast<std::uint16_t>(rng() % 0x1000))));
        } else { // a frame of any length at the bottom, 0 included
            Bytes payload(rng() % 41);
            for (auto &b : payload)
                b = pick();
            f = model::frame(rng() % 2 ? 0x01 : pick(), payload);
        }
        for (std::size_t depth = rng() % 41; depth > 0; --depth)
            f = model::frame(rng() % 10 ? 0x01 : pick(), f);
        for (std::size_t k = rng() % 3; k > 0; --k)
            f[rng() % f.size()] = rng() % 2 ? pick() : static_cast<std::uint8_t>(rng());
        model::append(s, f);
    }
    return s;
}

// A frame of 250 payload bytes holds a head byte in its own length, two
// bytes before the frame it encloses; with that frame's command 00 it is
// the head of a 250-byte frame whose tail lies past both. Where that tail
// is wrong, the search resumes near its place and no frame inside is seen;
// with a 5F there, all of them are walked past and the port-data frame at
// the bottom is taken. The same inside one more frame.
TEST_F(PortStream, AHeadInTheLengthOfAnEnclosingFrameComesFirst)
{
    for (const std::size_t wraps : {0, 1})
        for (const std::uint8_t after : {0x00, 0x5F}) {
            SCOPED_TRACE(testing::Message() << wraps << " " << static_cast<int>(after));
            Bytes f = model::port_data(model::values_payload(V1));
            while (f.size() < 250)
                f = model::frame(0x01, f);
            f[1] = 0x00;               // the command inside
            f = model::frame(0x01, f); // 250 payload bytes: FA 00 in its length
            ASSERT_EQ(f[2], 0xFA);
            ASSERT_EQ(f[3], 0x00);
            if (wraps)
                f = model::frame(0x01, f);
            const std::size_t its_tail = 4 * wraps + 2 + 4 + 250;
            Bytes stream = f;
            stream.resize(its_tail, 0x00);
            stream.push_back(after);
            model::append(stream, model::port_data(model::values_payload(V2)));
            const std::vector<Shown> expected = shown_by_reference(stream);
            ASSERT_EQ(expected.size(), after == 0x5F ? 2u : 1u);
            ASSERT_EQ(shown_feeding(stream, each_tail(stream)), expected);
            ASSERT_EQ(shown_feeding(stream, every_byte(stream)), expected);
            for (const std::size_t first : {1, 2, 3, 4, 100, 200, 255})
                expect_reads_of_255_as_the_reference(stream, first);
        }
}

TEST_F(PortStream, FramesEnclosingFramesWithBytesChangedAreDecidedAsTheReferenceDecides)
{
    std::size_t frames = 0;
    expect_streams_as_the_reference(enclosed_with_bytes_changed, 36, 400, frames);
    EXPECT_GT(frames, 1000u);
}

// ---- A new stream ----------------------------------------------------------

// Every state a stale stream can leave the parser in, as the bytes that left
// it: a head with 0 to 3 of its header bytes; or a header declaring each
// length L that fits (0 to 495) with each number of its payload bytes short
// of its tail; and, held just before that tail, heads that the search
// resumes at once the tail is refused. Each head is a port-data head, so a
// head still held takes the first 5F that reaches its tail's place.
template <class Visit> void for_each_carried_state(Visit visit)
{
    visit(Bytes{0xFA});
    visit(Bytes{0xFA, 0xA5});
    for (unsigned low = 0; low < 256; ++low)
        visit(Bytes{0xFA, 0xA5, static_cast<std::uint8_t>(low)});
    // clang-format off
    const Bytes resumed[] = {
        {0xFA, 0xA5, 0x00}, {0xFA, 0xA5, 0x01}, {0xFA, 0xA5, 0xFF},
        {0xFA, 0xFA, 0xFA}, {0x00, 0xFA, 0xA5}, {0x00, 0x00, 0xFA},
    };
    // clang-format on
    for (std::size_t length = 0; length <= 495; ++length) {
        Bytes stale{0xFA, 0xA5, static_cast<std::uint8_t>(length),
                    static_cast<std::uint8_t>(length >> 8)};
        const std::size_t tail = 4 + length;
        stale.resize(tail, 0x00);
        for (std::size_t held = 4; held <= tail; ++held)
            visit(Bytes(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(held)));
        if (tail < 7)
            continue;
        for (const Bytes &last : resumed) {
            std::copy(last.begin(), last.end(),
                      stale.begin() + static_cast<std::ptrdiff_t>(tail - 3));
            for (std::size_t held = tail - 2; held <= tail; ++held)
                visit(Bytes(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(held)));
        }
    }
}

// How many reset bytes the reference needs before nothing is held, or
// RESET_BYTES + 1 if that is not enough; none of them may complete a frame.
std::size_t reset_bytes_needed(const Bytes &stale)
{
    Bytes stream = stale;
    stream.resize(stale.size() + model::RESET_BYTES + 1, 0x00);
    model::ReferenceScanner scanner;
    scanner.advance(stream, stale.size());
    const std::size_t frames = scanner.out.frames;
    std::size_t needed = 0;
    while (scanner.s < stale.size() + needed && needed <= model::RESET_BYTES)
        scanner.advance(stream, stale.size() + ++needed);
    EXPECT_EQ(scanner.out.frames, frames) << "a reset byte completed a frame";
    return needed;
}

// The reset a host builds from parse_port_data (model::reset_parser): 496
// zero bytes settle any frame the parser may hold without decoding anything,
// and 496 is the least that always does. Checked against the reference for
// every carried state, and on the library with 500 5F bytes after the reset:
// a fresh parser decodes nothing in them, while a head still held would take
// one as its tail.
TEST_F(PortStream, ResetBytesSettleEveryCarriedFrameWithoutDecodingIt)
{
    const Bytes tails(250, 0x5F);
    std::size_t states = 0, most_needed = 0;
    for_each_carried_state([&](const Bytes &stale) {
        ++states;
        most_needed = std::max(most_needed, reset_bytes_needed(stale));
        model::drain_parser();
        feed(stale);
        model::reset_parser();
        ASSERT_FALSE(feed(tails)) << "stale " << stale.size() << " bytes";
        ASSERT_FALSE(feed(tails)) << "stale " << stale.size() << " bytes";
    });
    EXPECT_GT(states, 120000u);
    EXPECT_EQ(most_needed, model::RESET_BYTES);
    EXPECT_TRUE(same(values, fresh_values()));

    // One byte short leaves the longest frame waiting for its tail.
    model::drain_parser();
    feed({0xFA, 0xA5, 0xEF, 0x01});
    model::reset_parser(model::RESET_BYTES - 1);
    EXPECT_TRUE(feed(tails));
}

// A stale head, then the reset, then a clean upload: the upload shows every
// frame as on a fresh parser. Without the reset the stale head swallows the
// first frames.
TEST_F(PortStream, ResetBetweenStreamsLosesNoFrameOfTheNextOne)
{
    Bytes upload;
    for (std::uint16_t k = 0; k < 40; ++k)
        model::append(upload, model::port_data(model::values_payload(
                                  counting_values(static_cast<std::uint16_t>(k * 16)))));
    const std::vector<Shown> fresh = shown_feeding(upload, every_byte(upload));
    ASSERT_EQ(fresh.size(), 40u);
    for (const Bytes &stale : {Bytes{0xFA, 0xA5, 0x10, 0x00}, Bytes{0xFA, 0xA5, 0xEF, 0x01},
                               Bytes{0xFA}, Bytes{0xFA, 0xA5, 0xFF}}) {
        SCOPED_TRACE(stale.size());
        model::drain_parser();
        feed(stale);
        model::reset_parser();
        EXPECT_EQ(shown_continuing(upload, every_byte(upload)), fresh);
    }
    model::drain_parser();
    feed({0xFA, 0xA5, 0x10, 0x00});
    EXPECT_LT(shown_continuing(upload, every_byte(upload)).size(), fresh.size());
}

} // namespace
