// The stream parser against the reference model. The input chooses the
// bytes and how they are cut: a length byte (0-255) before each chunk. After
// every call the records and the result must be what the reference model
// gives for all bytes fed so far; records are compared whole, so a torn
// record fails too. Then 1,000 bytes without a head byte must leave the
// parser ready: a port-data frame fed next decodes in that same call.
#include <cstring>
#include <vector>

#include "check.hpp"
#include "stream_model.hpp"
#include "zorvane.h"

namespace {

const std::uint16_t SENTINEL = 0xC5C5;

// Records that no decode has touched: every word the sentinel.
void fill_sentinel(port_values &v, port_table &t)
{
    for (auto &w : v.words)
        w = SENTINEL;
    for (auto &w : t.words)
        w = SENTINEL;
}

bool records_match(const port_values &v, const port_table &t, const model::Outcome &want,
                   bool with_values, bool with_table)
{
    port_values want_v;
    port_table want_t;
    fill_sentinel(want_v, want_t);
    if (with_values && want.values_written)
        want_v = want.values;
    if (with_table && want.table_written)
        want_t = want.table;
    return std::memcmp(&v, &want_v, sizeof v) == 0 && std::memcmp(&t, &want_t, sizeof t) == 0;
}

// Each chunk gets its own exactly sized allocation, so reading past it is
// caught by the address sanitizer.
std::uint8_t feed(const std::uint8_t *bytes, std::size_t n, port_values *v, port_table *t)
{
    std::vector<std::uint8_t> chunk(n);
    for (std::size_t k = 0; k < n; ++k)
        chunk[k] = bytes[k];
    return parse_port_data(chunk.data(), static_cast<std::uint8_t>(n), v, t);
}

void check_ready_after_quiet_bytes()
{
    const model::Bytes quiet(250, 0x11);
    for (int k = 0; k < 4; ++k)
        FUZZ_CHECK(feed(quiet.data(), quiet.size(), nullptr, nullptr) == 0);
    port_values probe{};
    for (std::uint16_t k = 0; k < 7; ++k)
        probe.words[k] = static_cast<std::uint16_t>(0x0F0F * (k + 1));
    const model::Bytes frame = model::port_data(model::values_payload(probe));
    port_values got{};
    FUZZ_CHECK(feed(frame.data(), frame.size(), &got, nullptr) == 1);
    FUZZ_CHECK(std::memcmp(&got, &probe, sizeof got) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    model::drain_parser();
    if (size == 0)
        return 0;
    const bool with_values = (data[0] & 1) == 0;
    const bool with_table = (data[0] & 2) == 0;
    ++data;
    --size;

    port_values values;
    port_table table;
    fill_sentinel(values, table);

    model::Bytes stream;
    model::ReferenceScanner reference;
    std::size_t frames = 0, at = 0;
    while (at < size) {
        const std::size_t wanted = data[at++];
        const std::size_t n = wanted < size - at ? wanted : size - at;
        stream.insert(stream.end(), data + at, data + at + n);
        const std::uint8_t result =
            feed(data + at, n, with_values ? &values : nullptr, with_table ? &table : nullptr);
        at += n;
        reference.advance(stream, stream.size());
        FUZZ_CHECK(result == (reference.out.frames > frames ? 1 : 0));
        frames = reference.out.frames;
        FUZZ_CHECK(records_match(values, table, reference.out, with_values, with_table));
    }
    check_ready_after_quiet_bytes();
    return 0;
}
