// Throughput of every exported function, with the baselines the targets are
// stated against measured in the same run: memcpy + memchr for the stream
// parser, and the plain byte-table SBUS packer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "stream_model.hpp"
#include "zorvane.h"

using model::Bytes;

namespace {

constexpr std::size_t STREAM_BYTES = 256 * 1024;
// A short capture stays in L1 cache when replayed, as a chunk a host has just
// read does; the long stream measures the same work coming from memory.
constexpr std::size_t CAPTURE_BYTES = 16 * 1024;

// A device upload: type-0 frames with changing values, a type-2 frame every
// tenth. It ends on a frame's end, so replaying it in a loop is seamless.
Bytes realistic_stream(std::size_t bytes)
{
    std::mt19937 rng(42);
    Bytes s;
    for (unsigned n = 0; s.size() < bytes; ++n) {
        port_values v;
        port_table t;
        for (auto &w : v.words)
            w = static_cast<std::uint16_t>(rng() % 4096);
        for (auto &w : t.words)
            w = static_cast<std::uint16_t>(rng());
        model::append(s, model::port_data(n % 10 == 9 ? model::both_payload(v, t)
                                                      : model::values_payload(v)));
    }
    return s;
}

Bytes repeated(const Bytes &unit)
{
    Bytes s;
    while (s.size() < STREAM_BYTES)
        model::append(s, unit);
    return s;
}

// Heads that claim 495 payload bytes and whose tail never comes.
Bytes long_heads_stream()
{
    Bytes unit{0xFA, 0xA5, 0xEF, 0x01};
    unit.resize(500, 0x00);
    return repeated(unit);
}

Bytes stray_stream()
{
    std::mt19937 rng(7);
    Bytes s(STREAM_BYTES);
    for (auto &b : s) {
        b = static_cast<std::uint8_t>(rng());
        if (b == 0xFA)
            b = 0x00;
    }
    return s;
}

Bytes heads_stream() { return Bytes(STREAM_BYTES, 0xFA); }

// FA 01 over and over: every head reads FA 01 as its length, 0x01FA = 506,
// one more than a frame that fits can declare.
Bytes length_506_stream() { return repeated({0xFA, 0x01}); }

// Frames of another command, each nested in the payload of the next.
Bytes nested_stream()
{
    Bytes f = model::port_data(model::values_payload(port_values{}));
    for (int depth = 0; depth < 20; ++depth)
        f = model::frame(static_cast<std::uint8_t>(0x10 + depth), f);
    return repeated(f);
}

void drain() { model::drain_parser(); }

// One pass of the parser over the stream in chunks of `chunk` bytes.
void parse_pass(const Bytes &stream, std::size_t chunk, port_values &values, port_table &table)
{
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        benchmark::DoNotOptimize(
            parse_port_data(stream.data() + at, static_cast<std::uint8_t>(n), &values, &table));
    }
}

void parse_stream(benchmark::State &state, const Bytes &stream)
{
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    port_values values{};
    port_table table{};
    drain();
    for (auto _ : state)
        parse_pass(stream, chunk, values, table);
    benchmark::DoNotOptimize(values);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

const Bytes &upload()
{
    static const Bytes s = realistic_stream(STREAM_BYTES);
    return s;
}
const Bytes &capture()
{
    static const Bytes s = realistic_stream(CAPTURE_BYTES);
    return s;
}
const Bytes &nested()
{
    static const Bytes s = nested_stream();
    return s;
}

void BM_parse_realistic(benchmark::State &state) { parse_stream(state, upload()); }
void BM_parse_capture(benchmark::State &state) { parse_stream(state, capture()); }

// The floor: copy each chunk into a buffer and find every head byte in it.
// The floor's buffer, like the parser's, has a fixed place: on the stack its
// alignment would change from run to run (the stack is placed at random),
// and memcpy and memchr speed with it.
alignas(64) std::uint8_t floor_buffer[500];

void floor_pass(const Bytes &stream, std::size_t chunk)
{
    std::uint8_t *buf = floor_buffer;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        std::memcpy(buf, stream.data() + at, n);
        benchmark::ClobberMemory();
        std::size_t heads = 0;
        const std::uint8_t *p = buf, *end = buf + n;
        while ((p = static_cast<const std::uint8_t *>(
                    std::memchr(p, 0xFA, static_cast<std::size_t>(end - p))))) {
            ++heads;
            ++p;
        }
        benchmark::DoNotOptimize(heads);
    }
}

void floor_memcpy_memchr(benchmark::State &state, const Bytes &stream)
{
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        floor_pass(stream, chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_parse_hostile_long_heads(benchmark::State &state)
{
    static const Bytes stream = long_heads_stream();
    parse_stream(state, stream);
}

void BM_parse_hostile_stray_bytes(benchmark::State &state)
{
    static const Bytes stream = stray_stream();
    parse_stream(state, stream);
}

void BM_parse_hostile_head_bytes(benchmark::State &state)
{
    static const Bytes stream = heads_stream();
    parse_stream(state, stream);
}

void BM_parse_hostile_length_506(benchmark::State &state)
{
    static const Bytes stream = length_506_stream();
    parse_stream(state, stream);
}

void BM_parse_hostile_nested_frames(benchmark::State &state) { parse_stream(state, nested()); }

void BM_floor_memcpy_memchr(benchmark::State &state) { floor_memcpy_memchr(state, upload()); }
void BM_floor_capture(benchmark::State &state) { floor_memcpy_memchr(state, capture()); }

// The targets' ratios, measured steadily. On a shared machine the speed
// drifts by tens of percent between benchmarks run a second apart, which a
// ratio of two separate benchmarks takes in full. Here both sides run in
// each iteration, one right after the other and in alternating order, and
// the median of the per-iteration ratios is reported as the counter "ratio".
template <class First, class Second>
void paired(benchmark::State &state, First first, Second second)
{
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    bool swap = false;
    for (auto _ : state) {
        clock::duration a, b;
        const auto t0 = clock::now();
        swap ? second() : first();
        const auto t1 = clock::now();
        swap ? first() : second();
        const auto t2 = clock::now();
        a = swap ? t2 - t1 : t1 - t0;
        b = swap ? t1 - t0 : t2 - t1;
        ratios.push_back(static_cast<double>(a.count()) / static_cast<double>(b.count()));
        swap = !swap;
    }
    std::nth_element(ratios.begin(),
                     ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
}

// parse_port_data over the floor, same bytes, same chunks.
void paired_parse_floor(benchmark::State &state, const Bytes &stream)
{
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    port_values values{};
    port_table table{};
    drain();
    paired(
        state, [&] { parse_pass(stream, chunk, values, table); },
        [&] { floor_pass(stream, chunk); });
    benchmark::DoNotOptimize(values);
}

void BM_ratio_parse_floor_capture(benchmark::State &state) { paired_parse_floor(state, capture()); }
void BM_ratio_parse_floor_realistic(benchmark::State &state)
{
    paired_parse_floor(state, upload());
}

// The nested-frames stream over the realistic one, per byte, 255-byte chunks.
void BM_ratio_nested_realistic(benchmark::State &state)
{
    port_values values{};
    port_table table{};
    drain();
    paired(
        state, [&] { parse_pass(nested(), 255, values, table); },
        [&] { parse_pass(upload(), 255, values, table); });
    state.counters["ratio"] = state.counters["ratio"] * static_cast<double>(upload().size()) /
                              static_cast<double>(nested().size());
}

BENCHMARK(BM_ratio_parse_floor_capture)->Arg(16)->Arg(64)->Arg(255);
BENCHMARK(BM_ratio_parse_floor_realistic)->Arg(16)->Arg(64)->Arg(255);
BENCHMARK(BM_ratio_nested_realistic);

// The chunks a serial link delivers: USB adapters mostly hand over 1 to 64
// bytes per read.
BENCHMARK(BM_parse_realistic)->Arg(1)->Arg(16)->Arg(64)->Arg(255);
BENCHMARK(BM_floor_memcpy_memchr)->Arg(1)->Arg(16)->Arg(64)->Arg(255);
BENCHMARK(BM_parse_capture)->Arg(1)->Arg(16)->Arg(64)->Arg(255);
BENCHMARK(BM_floor_capture)->Arg(1)->Arg(16)->Arg(64)->Arg(255);
BENCHMARK(BM_parse_hostile_long_heads)->Arg(255);
BENCHMARK(BM_parse_hostile_stray_bytes)->Arg(255);
BENCHMARK(BM_parse_hostile_head_bytes)->Arg(255);
BENCHMARK(BM_parse_hostile_length_506)->Arg(255);
BENCHMARK(BM_parse_hostile_nested_frames)->Arg(255);

// ---- SBUS ------------------------------------------------------------------

// The packer SBUS libraries write: one expression per output byte.
__attribute__((noinline)) void byte_table_pack(std::uint8_t *f, const sbus_data *d)
{
    const std::uint16_t *c = d->channels;
    for (int g = 0; g < 2; ++g, c += 8, f += 11) {
        f[1] = static_cast<std::uint8_t>(c[0] & 0x07FF);
        f[2] = static_cast<std::uint8_t>((c[0] & 0x07FF) >> 8 | (c[1] & 0x07FF) << 3);
        f[3] = static_cast<std::uint8_t>((c[1] & 0x07FF) >> 5 | (c[2] & 0x07FF) << 6);
        f[4] = static_cast<std::uint8_t>((c[2] & 0x07FF) >> 2);
        f[5] = static_cast<std::uint8_t>((c[2] & 0x07FF) >> 10 | (c[3] & 0x07FF) << 1);
        f[6] = static_cast<std::uint8_t>((c[3] & 0x07FF) >> 7 | (c[4] & 0x07FF) << 4);
        f[7] = static_cast<std::uint8_t>((c[4] & 0x07FF) >> 4 | (c[5] & 0x07FF) << 7);
        f[8] = static_cast<std::uint8_t>((c[5] & 0x07FF) >> 1);
        f[9] = static_cast<std::uint8_t>((c[5] & 0x07FF) >> 9 | (c[6] & 0x07FF) << 2);
        f[10] = static_cast<std::uint8_t>((c[6] & 0x07FF) >> 6 | (c[7] & 0x07FF) << 5);
        f[11] = static_cast<std::uint8_t>((c[7] & 0x07FF) >> 3);
    }
    f[1] = 0x00; // f has moved 22 bytes on: these are bytes 23 and 24
    f[2] = 0x00;
}

const std::vector<sbus_data> &channel_sets()
{
    static const std::vector<sbus_data> sets = [] {
        std::mt19937 rng(3);
        std::vector<sbus_data> v(64);
        for (auto &d : v)
            for (auto &c : d.channels)
                c = static_cast<std::uint16_t>(rng() % 2048);
        return v;
    }();
    return sets;
}

template <void (*Encode)(std::uint8_t *, const sbus_data *)> void BM_sbus(benchmark::State &state)
{
    const auto &sets = channel_sets();
    std::uint8_t frame[25] = {0x0F};
    std::size_t k = 0;
    for (auto _ : state) {
        Encode(frame, &sets[k++ & 63]);
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_sbus_convert(benchmark::State &state)
{
    std::vector<std_sbus_data> sets(64);
    std::mt19937 rng(4);
    for (auto &d : sets)
        for (auto &c : d.channels)
            c = static_cast<std::uint16_t>(rng() % 1300);
    sbus_data out;
    std::size_t k = 0;
    for (auto _ : state) {
        convert_std_sbus_data(&out, &sets[k++ & 63]);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_sbus<byte_table_pack>)->Name("BM_sbus_byte_table_packer");
BENCHMARK(BM_sbus<encode_sbus_data_v1>)->Name("BM_sbus_encode_v1");
BENCHMARK(BM_sbus<encode_sbus_data_v2>)->Name("BM_sbus_encode_v2");
BENCHMARK(BM_sbus_convert);

// ---- HID -------------------------------------------------------------------

void BM_hid_game_controller(benchmark::State &state)
{
    std::uint8_t report[19];
    for (unsigned k = 0; k < 19; ++k)
        report[k] = static_cast<std::uint8_t>(k * 37);
    game_controller_state s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_hid_game_controller_device(&s, report, 19));
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_hid_compatible(benchmark::State &state)
{
    std::uint8_t report[19] = {0xFA, 0xA5, 0x0E, 0x00};
    for (unsigned k = 4; k < 19; ++k)
        report[k] = static_cast<std::uint8_t>(k * 37);
    port_values v;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_hid_compatible_device(&v, report, 19));
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_hid_game_controller);
BENCHMARK(BM_hid_compatible);

} // namespace

BENCHMARK_MAIN();
