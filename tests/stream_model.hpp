// Test-side knowledge of the port protocol, written from the wire format
// rather than taken from the library: frame builders, a random stream
// generator and a reference model that decodes a whole stream at once.
#ifndef ZORVANE_TESTS_STREAM_MODEL_HPP
#define ZORVANE_TESTS_STREAM_MODEL_HPP

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "zorvane.h"

namespace model {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame(std::uint8_t command, const Bytes &payload, std::uint8_t tail = 0x5F)
{
    Bytes f;
    f.reserve(payload.size() + 5);
    f.push_back(0xFA);
    f.push_back(command);
    f.push_back(static_cast<std::uint8_t>(payload.size()));
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    for (const std::uint8_t b : payload) // push_back, not insert: GCC 12 warns falsely on insert
        f.push_back(b);
    f.push_back(tail);
    return f;
}

inline void put_words(Bytes &out, const std::uint16_t *words, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        out.push_back(static_cast<std::uint8_t>(words[k]));
        out.push_back(static_cast<std::uint8_t>(words[k] >> 8));
    }
}

inline Bytes values_payload(const port_values &v)
{
    Bytes p{0};
    put_words(p, v.words, 7);
    return p;
}

inline Bytes table_payload(const port_table &t)
{
    Bytes p{1};
    put_words(p, t.words, 32);
    return p;
}

inline Bytes both_payload(const port_values &v, const port_table &t)
{
    Bytes p{2};
    put_words(p, v.words, 7);
    put_words(p, t.words, 32);
    return p;
}

inline Bytes port_data(const Bytes &payload) { return frame(0xA5, payload); }

inline void append(Bytes &stream, const Bytes &more)
{
    for (const std::uint8_t b : more)
        stream.push_back(b);
}

// What a stream fed so far must have produced: how many port-data frames
// were taken, and the records as the last frame of each kind left them.
struct Outcome {
    std::size_t frames = 0;
    port_values values{};
    port_table table{};
    bool values_written = false;
    bool table_written = false;
};

inline std::uint16_t word(const Bytes &b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

inline void decode(const Bytes &b, std::size_t payload, std::size_t n, Outcome &out)
{
    if (n == 0)
        return;
    const std::uint8_t type = b[payload];
    auto take_values = [&](std::size_t at) {
        for (std::size_t k = 0; k < 7; ++k)
            out.values.words[k] = word(b, at + 2 * k);
        out.values_written = true;
    };
    auto take_table = [&](std::size_t at) {
        for (std::size_t k = 0; k < 32; ++k)
            out.table.words[k] = word(b, at + 2 * k);
        out.table_written = true;
    };
    if (type == 0 && n >= 15)
        take_values(payload + 1);
    else if (type == 1 && n >= 65)
        take_table(payload + 1);
    else if (type == 2 && n >= 79) {
        take_values(payload + 1);
        take_table(payload + 15);
    }
}

// Scans the stream with no buffer: a head byte whose length could never fit
// 500 bytes is no head; an unfinished frame stops the scan until more bytes
// come. Resumable, so a long stream is checked after every call in linear
// time; the decisions depend only on the bytes, never on how they came.
struct ReferenceScanner {
    std::size_t s = 0;
    Outcome out;

    void advance(const Bytes &b, std::size_t end)
    {
        while (s < end) {
            if (b[s] != 0xFA) {
                ++s;
                continue;
            }
            if (s + 3 >= end)
                return;
            const std::size_t n = word(b, s + 2);
            if (n > 495) {
                ++s;
                continue;
            }
            if (s + n + 4 >= end)
                return;
            std::size_t next = s + n + 1;
            if (b[s + n + 4] == 0x5F) {
                if (b[s + 1] == 0xA5) {
                    decode(b, s + 4, n, out);
                    ++out.frames;
                } else if (b[s + 1] != 0xE5) {
                    next = s + 1;
                }
            }
            s = next;
        }
    }
};

inline Outcome reference(const Bytes &b, std::size_t end)
{
    ReferenceScanner scanner;
    scanner.advance(b, end);
    return scanner.out;
}

// A stream shaped like a device upload with trouble mixed in: frames of
// every payload type, short and unknown payloads, requests and other
// commands, stray bytes, lone heads and heads with impossible lengths.
inline Bytes random_stream(std::mt19937 &rng, std::size_t pieces)
{
    auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
    auto word16 = [&] { return static_cast<std::uint16_t>(rng() & 0xFFFF); };
    Bytes s;
    for (std::size_t i = 0; i < pieces; ++i) {
        port_values v;
        port_table t;
        for (auto &w : v.words)
            w = word16();
        for (auto &w : t.words)
            w = word16();
        switch (rng() % 12) {
        case 0:
        case 1:
        case 2: append(s, port_data(values_payload(v))); break;
        case 3: append(s, port_data(table_payload(t))); break;
        case 4: append(s, port_data(both_payload(v, t))); break;
        case 5: { // short or unknown payload
            Bytes p(rng() % 20);
            for (auto &x : p)
                x = byte();
            if (!p.empty() && rng() % 2)
                p[0] = static_cast<std::uint8_t>(rng() % 4);
            append(s, port_data(p));
            break;
        }
        case 6: append(s, frame(0xE5, {byte(), byte()})); break;
        case 7: append(s, frame(byte(), Bytes(rng() % 8, byte()))); break;
        case 8: append(s, frame(0xA5, values_payload(v), byte())); break; // bad tail
        case 9:
            for (std::size_t k = rng() % 6; k > 0; --k)
                s.push_back(byte());
            break;
        case 10: s.push_back(0xFA); break;
        default: { // a head claiming more than the buffer holds
            const std::uint16_t n = static_cast<std::uint16_t>(496 + rng() % 2000);
            append(s,
                   {0xFA, 0xA5, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
            break;
        }
        }
    }
    return s;
}

// A new stream, built from parse_port_data alone (the library has no reset):
// zero bytes can never start a frame nor end one, so they settle every head
// the parser may be holding without decoding anything, and leave nothing
// carried. The longest wait is a head whose header declares 495 bytes and
// nothing more: its tail is the 496th byte after the header. The search
// then resumes three bytes before that tail, where a head among the last
// held bytes reads a zero as its length's high byte and so waits for fewer
// (a filler of 01 would not do: FA A5 EF then 01 declares 495 again).
constexpr std::size_t RESET_BYTES = 496;

inline void reset_parser(std::size_t bytes = RESET_BYTES)
{
    static const Bytes quiet(248, 0x00);
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = left < quiet.size() ? left : quiet.size();
        parse_port_data(quiet.data(), static_cast<std::uint8_t>(n), nullptr, nullptr);
        left -= n;
    }
}

// The parser's state lives for the whole process: each test starts a new
// stream.
inline void drain_parser() { reset_parser(); }

} // namespace model
#endif
