// The port-data payload decoder and the stream parser that reassembles port
// frames across reads. The parser's buffer is the only state in the library
// that spans calls.
#include "zorvane.h"

#include "frame.hpp"

using namespace zorvane;

namespace {

constexpr std::size_t PORT_BUFFER_SIZE = 500;
// A frame longer than the buffer could never be completed, so a head byte
// that declares more payload than this is not a head.
constexpr std::size_t MAX_PAYLOAD_LENGTH = PORT_BUFFER_SIZE - FRAME_OVERHEAD;

constexpr std::uint8_t PAYLOAD_VALUES = 0;
constexpr std::uint8_t PAYLOAD_TABLE = 1;
constexpr std::uint8_t PAYLOAD_VALUES_AND_TABLE = 2;

constexpr std::size_t TABLE_RUN_WORDS = 16;
constexpr std::size_t VALUES_BYTES = PORT_VALUES_WORDS * 2;
constexpr std::size_t TABLE_BYTES = TABLE_RUN_WORDS * 2 * 2;

// Payload bytes each type needs: the type byte, then its words.
constexpr std::size_t VALUES_PAYLOAD_SIZE = 1 + VALUES_BYTES;
constexpr std::size_t TABLE_PAYLOAD_SIZE = 1 + TABLE_BYTES;
constexpr std::size_t VALUES_AND_TABLE_PAYLOAD_SIZE = 1 + VALUES_BYTES + TABLE_BYTES;

// Bytes carried over from the previous call sit at the front of buffer.
std::uint8_t buffer[PORT_BUFFER_SIZE];
std::uint16_t temp_buffer_len;

void decode_values(const std::uint8_t *words, port_values *values)
{
    for (std::size_t k = 0; k < PORT_VALUES_WORDS; ++k)
        values->words[k] = load_le16(words + 2 * k);
}

// The table travels as two runs of 16 words; both are filled in one pass.
void decode_table(const std::uint8_t *words, port_table *table)
{
    const std::uint8_t *second_run = words + TABLE_RUN_WORDS * 2;
    for (std::size_t k = 0; k < TABLE_RUN_WORDS; ++k) {
        table->words[k] = load_le16(words + 2 * k);
        table->words[TABLE_RUN_WORDS + k] = load_le16(second_run + 2 * k);
    }
}

// Decodes one port-data payload of `length` bytes. A payload shorter than
// its type needs writes nothing, so a record is never left half old and
// half new, and nothing past the payload is read.
void decode_e5_func(const std::uint8_t *payload, std::size_t length, port_values *values,
                    port_table *table)
{
    if (length == 0)
        return;
    switch (payload[0]) {
    case PAYLOAD_VALUES:
        if (values && length >= VALUES_PAYLOAD_SIZE)
            decode_values(payload + 1, values);
        break;
    case PAYLOAD_TABLE:
        if (table && length >= TABLE_PAYLOAD_SIZE)
            decode_table(payload + 1, table);
        break;
    case PAYLOAD_VALUES_AND_TABLE:
        if (length < VALUES_AND_TABLE_PAYLOAD_SIZE)
            break;
        if (values)
            decode_values(payload + 1, values);
        if (table)
            decode_table(payload + 1 + VALUES_BYTES, table);
        break;
    default:
        break;
    }
}

inline std::uint64_t load_le64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (unsigned k = 0; k < 8; ++k)
        v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
    return v;
}

// Position of the first head byte in p[from, end), or end. Eight bytes at a
// time: the lowest marked byte of the zero-byte test is always a real match.
std::size_t find_head(const std::uint8_t *p, std::size_t from, std::size_t end)
{
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    constexpr std::uint64_t heads = ones * FRAME_HEAD;
    std::size_t s = from;
    for (; s + 8 <= end; s += 8) {
        const std::uint64_t x = load_le64(p + s) ^ heads;
        const std::uint64_t hit = (x - ones) & ~x & highs;
        if (hit)
            return s + static_cast<std::size_t>(__builtin_ctzll(hit) >> 3);
    }
    for (; s < end; ++s)
        if (p[s] == FRAME_HEAD)
            return s;
    return end;
}

// Forward copy; safe for the carry, where dst lies below src. The library
// links no C runtime, so it cannot call memcpy or memmove.
void copy_forward(std::uint8_t *dst, const std::uint8_t *src, std::size_t n)
{
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const std::uint64_t v = load_le64(src + k);
        for (unsigned b = 0; b < 8; ++b)
            dst[k + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    for (; k < n; ++k)
        dst[k] = src[k];
}

// Keeps the unfinished frame that starts at s for the next call.
void carry_from(std::size_t s, std::size_t total)
{
    copy_forward(buffer, buffer + s, total - s);
    temp_buffer_len = static_cast<std::uint16_t>(total - s);
}

// Scans the first `total` held bytes, decoding every complete port-data
// frame, and carries an unfinished frame. Returns whether a port-data frame
// was taken. A carried frame is at most MAX_PAYLOAD_LENGTH + 4 bytes, so the
// buffer always has room for more.
bool scan_held(std::size_t total, port_values *values, port_table *table)
{
    temp_buffer_len = 0;
    bool decoded = false;
    std::size_t s = find_head(buffer, 0, total);
    while (s < total) {
        if (s + 3 >= total) {
            carry_from(s, total);
            return decoded;
        }
        const std::size_t length = load_le16(buffer + s + 2);
        if (length > MAX_PAYLOAD_LENGTH) {
            s = find_head(buffer, s + 1, total);
            continue;
        }
        const std::size_t tail = s + FRAME_HEADER_SIZE + length;
        if (tail >= total) {
            carry_from(s, total);
            return decoded;
        }
        // Resume inside the frame just handled, so a head byte among its
        // last bytes is found again. A well-formed frame of a command this
        // parser does not know is searched again from its second byte.
        std::size_t next = s + length + 1;
        if (buffer[tail] == FRAME_TAIL) {
            const std::uint8_t command = buffer[s + 1];
            if (command == CMD_PORT_DATA) {
                decode_e5_func(buffer + s + FRAME_HEADER_SIZE, length, values, table);
                decoded = true;
            } else if (command != CMD_UPLOAD_REQUEST) {
                next = s + 1;
            }
        }
        s = find_head(buffer, next, total);
    }
    return decoded;
}

} // namespace

// A chunk that does not fit behind the carried bytes is taken in parts, so
// no received byte is ever dropped.
extern "C" std::uint8_t parse_port_data(const std::uint8_t *data, std::uint8_t len,
                                        port_values *values, port_table *table)
{
    bool decoded = false;
    std::size_t rest = len;
    while (rest > 0) {
        const std::size_t held = temp_buffer_len;
        const std::size_t room = PORT_BUFFER_SIZE - held;
        const std::size_t take = rest < room ? rest : room;
        copy_forward(buffer + held, data, take);
        data += take;
        rest -= take;
        decoded = scan_held(held + take, values, table) || decoded;
    }
    return decoded ? 1 : 0;
}
