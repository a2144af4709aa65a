#include "formats/frames.hpp"

#include <algorithm>
#include <cstring>

namespace tool {

namespace {

// The library writes a record whole or not at all, but does not say which
// records a frame carried. Until a record first arrives it is handed to the
// parser holding a pattern no device is expected to send; any change means a
// frame wrote it. (A frame carrying exactly this pattern would be seen one
// frame later, and only by the live view's "not yet received" mark.)
constexpr std::uint16_t UNSEEN = 0xC0DE;

template <class Record> const Record &unseen()
{
    static const Record pattern = [] {
        Record r;
        for (auto &w : r.words)
            w = UNSEEN;
        return r;
    }();
    return pattern;
}

template <class Record> bool is_unseen(const Record &r)
{
    return std::memcmp(&r, &unseen<Record>(), sizeof r) == 0;
}

} // namespace

void start_new_stream()
{
    // Two calls of 248: the parser takes any split alike.
    static const std::uint8_t zeros[248] = {};
    for (int k = 0; k < 2; ++k)
        parse_port_data(zeros, sizeof zeros, nullptr, nullptr);
}

bool FrameReader::feed_call(const std::uint8_t *data, std::size_t n)
{
    note_other_frames(data, n);
    const bool decoded = parse(data, n);
    const unsigned long long first = bytes_;
    bytes_ += n;
    if (decoded && other_ends_[(bytes_ - 1) % RING])
        ++maybe_merged_;
    // These offsets are passed: their marks go before the ring comes round.
    const std::size_t from = static_cast<std::size_t>(first % RING);
    const std::size_t run = std::min(n, RING - from);
    std::memset(other_ends_.data() + from, 0, run * sizeof(bool));
    std::memset(other_ends_.data(), 0, (n - run) * sizeof(bool));
    return decoded;
}

// Marks where each frame of another command that could fit would end, once
// its header is whole. A head whose header is cut by the call's end is kept
// for the next call.
void FrameReader::note_other_frames(const std::uint8_t *data, std::size_t n)
{
    std::memcpy(scan_.data() + scan_kept_, data, n);
    const std::size_t held = scan_kept_ + n;
    const unsigned long long base = bytes_ - scan_kept_;
    const std::uint8_t *at = scan_.data();
    const std::uint8_t *const whole_end = scan_.data() + (held >= HEADER ? held - HEADER + 1 : 0);
    while (at < whole_end) {
        const void *head = std::memchr(at, 0xFA, static_cast<std::size_t>(whole_end - at));
        if (!head)
            break;
        at = static_cast<const std::uint8_t *>(head);
        const std::uint8_t command = at[1];
        const std::size_t length = static_cast<std::size_t>(at[2] | at[3] << 8);
        if (command != 0xA5 && command != 0xE5 && length + 5 <= 500) {
            const unsigned long long tail =
                base + static_cast<std::size_t>(at - scan_.data()) + HEADER + length;
            other_ends_[tail % RING] = true;
        }
        ++at;
    }
    scan_kept_ = std::min(held, HEADER - 1);
    std::memmove(scan_.data(), scan_.data() + held - scan_kept_, scan_kept_);
}

bool FrameReader::parse(const std::uint8_t *data, std::size_t n)
{
    const auto len = static_cast<std::uint8_t>(n);
    if (have_values_ && have_table_)
        return parse_port_data(data, len, &values_, &table_) != 0;

    port_values values = have_values_ ? values_ : unseen<port_values>();
    port_table table = have_table_ ? table_ : unseen<port_table>();
    const bool decoded = parse_port_data(data, len, &values, &table) != 0;
    if (decoded && (have_values_ || !is_unseen(values))) {
        values_ = values;
        have_values_ = true;
    }
    if (decoded && (have_table_ || !is_unseen(table))) {
        table_ = table;
        have_table_ = true;
    }
    return decoded;
}

} // namespace tool
