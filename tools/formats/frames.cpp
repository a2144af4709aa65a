#include "formats/frames.hpp"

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

// Enough zero bytes to settle any frame the parser may be carrying.
constexpr int RESET_BYTES = 496;

} // namespace

void reset_port_stream()
{
    const std::uint8_t zero = 0;
    port_values values;
    port_table table;
    for (int k = 0; k < RESET_BYTES; ++k)
        parse_port_data(&zero, 1, &values, &table);
}

bool FrameReader::feed_byte(std::uint8_t byte)
{
    if (have_values_ && have_table_)
        return parse_port_data(&byte, 1, &values_, &table_) != 0;

    port_values values = have_values_ ? values_ : unseen<port_values>();
    port_table table = have_table_ ? table_ : unseen<port_table>();
    const bool decoded = parse_port_data(&byte, 1, &values, &table) != 0;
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
