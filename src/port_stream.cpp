// SPDX-License-Identifier: MIT
// The port-data payload decoder and the stream parser that reassembles port
// frames across reads. The parser's buffer is the only state in the library
// that spans calls.
#include "zorvane.h"

#include "frame.hpp"
#include "intrinsics.hpp"

#if defined(__SSE2__) && !defined(ZORVANE_NO_SIMD)
#  include <emmintrin.h>
#endif

using namespace zorvane;

namespace {

constexpr std::size_t PORT_BUFFER_SIZE = 500;
// A frame longer than the buffer could never be completed, so a head byte
// that declares more payload than this is not a head.
constexpr std::size_t MAX_PAYLOAD_LENGTH = PORT_BUFFER_SIZE - FRAME_OVERHEAD;
// A chunk is scanned in place, so it must be no longer than the buffer: the
// scan relies on never spanning more.
static_assert(UINT8_MAX <= PORT_BUFFER_SIZE, "a chunk is longer than the buffer");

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

// Bytes carried over from the previous call: temp_buffer_len of them, from
// buffer[held_at]. They stay where the last scan left them, and a small read
// is appended behind them; they are moved to the front only when a read
// would not fit behind them, so a frame carried from read to read is not
// copied again with every read.
std::uint8_t buffer[PORT_BUFFER_SIZE];
std::uint16_t temp_buffer_len;
std::uint16_t held_at;

// Little-endian words straight into the caller's record. On a little-endian
// host that is a plain copy of constant size, done in moves of eight or
// sixteen bytes (the last may overlap the one before); a constant-size
// copy_bytes is a single move, never a library call.
template <std::size_t WORDS> void copy_words(std::uint16_t *dst, const std::uint8_t *src)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::size_t BYTES = WORDS * 2;
    constexpr std::size_t MOVE = BYTES >= 16 ? 16 : 8;
    static_assert(BYTES >= MOVE, "a record is at least one move long");
    auto *out = reinterpret_cast<std::uint8_t *>(dst);
    for (std::size_t k = 0; k + MOVE < BYTES; k += MOVE)
        copy_bytes<MOVE>(out + k, src + k);
    copy_bytes<MOVE>(out + BYTES - MOVE, src + BYTES - MOVE);
#else
    for (std::size_t k = 0; k < WORDS; ++k)
        dst[k] = load_le16(src + 2 * k);
#endif
}

// Decodes one port-data payload of `length` bytes. A payload shorter than
// its type needs writes nothing, so a record is never left half old and
// half new, and nothing past the payload is read. The type byte is read
// even when the payload is empty: it is then the frame's tail, 5F, which is
// no type.
inline void decode_e5_func(const std::uint8_t *payload, std::size_t length, port_values *values,
                           port_table *table)
{
    static_assert(FRAME_TAIL != PAYLOAD_VALUES && FRAME_TAIL != PAYLOAD_TABLE &&
                      FRAME_TAIL != PAYLOAD_VALUES_AND_TABLE,
                  "the tail is no payload type");
    const std::uint8_t type = payload[0];
    if (type == PAYLOAD_VALUES) {
        if (values && length >= VALUES_PAYLOAD_SIZE)
            copy_words<PORT_VALUES_WORDS>(values->words, payload + 1);
    } else if (type == PAYLOAD_VALUES_AND_TABLE) {
        if (length < VALUES_AND_TABLE_PAYLOAD_SIZE)
            return;
        if (values)
            copy_words<PORT_VALUES_WORDS>(values->words, payload + 1);
        // The table's two runs of 16 words lie back to back: one copy fills both.
        if (table)
            copy_words<2 * TABLE_RUN_WORDS>(table->words, payload + 1 + VALUES_BYTES);
    } else if (type == PAYLOAD_TABLE) {
        if (table && length >= TABLE_PAYLOAD_SIZE)
            copy_words<2 * TABLE_RUN_WORDS>(table->words, payload + 1);
    }
}

#if !defined(__SSE2__) || defined(ZORVANE_NO_SIMD)
// Eight bytes as one little-endian word. copy_bytes of a constant
// size becomes a single load (or store), never a library call.
inline std::uint64_t load_le64(const std::uint8_t *p)
{
    std::uint64_t v;
    copy_bytes<sizeof v>(&v, p);
#  if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = byte_swap64(v);
#  endif
    return v;
}

constexpr std::uint64_t BYTES_ONES = 0x0101010101010101u;
constexpr std::uint64_t BYTES_LOW7 = 0x7F7F7F7F7F7F7F7Fu;

// 0x80 in every byte of x that is zero, 0x00 in every other byte: exact in
// every byte, so two such masks can be combined.
inline std::uint64_t zero_bytes(std::uint64_t x)
{
    return ~(((x & BYTES_LOW7) + BYTES_LOW7) | x | BYTES_LOW7);
}
#endif

// Finds the bytes of p[0, end) that may start a frame. A head byte may start
// one only if its length is at most 495 (longer frames never complete) or
// if its length is not held yet; so head bytes followed by a length that
// can never fit are passed over a block at a time, and a run of head bytes,
// or of FA 01 (length 0x01FA), costs no more than any other bytes. The
// candidates of the last block are kept, so heads close together (frames
// nested in frames) cost one block test between them. The caller checks
// every candidate in full.
class Candidates {
public:
    Candidates(const std::uint8_t *p, std::size_t end)
        : p_(p), end_(end),
          blocks_end_(end >= LENGTH_HIGH + BLOCK ? end - (LENGTH_HIGH + BLOCK) + 1 : 0)
    {
    }

    // The first candidate at or after s, or end. No later call asks for a
    // position before the one returned.
    std::size_t from(std::size_t s)
    {
        if (s - block_ < BLOCK) { // unsigned: also false when s lies before the block
            mask_ &= ~std::uint64_t{0} << (s - block_);
            if (mask_)
                return lowest();
            s = block_ + BLOCK;
        }
        return search(s);
    }

    // The candidate after the one last returned that the caller must check,
    // or end. It is the next bit of the mask, which leaves the position
    // itself out of the chain from candidate to candidate. In a block whose
    // heads are all of commands the scan passes over, a head that starts a
    // frame of its own (its tail held and in place) is passed over here, as
    // the caller would pass it over: frames nested in frames are walked one
    // bit after another, with no test the walk does not need.
    std::size_t next(std::size_t tails_end) { return walk<HEADS_ONLY>(tails_end); }

    // Makes s, found without a search, the candidate last returned: the last
    // bit of a block that ends at it, so the search goes on right after it.
    // Near the start the block's position wraps around, as unsigned sums
    // do, and block_ + BLOCK comes back to s + 1.
    std::size_t take(std::size_t s)
    {
        block_ = s + 1 - BLOCK;
        mask_ = std::uint64_t{1} << (BLOCK - 1);
        known_ = 1;
        return s;
    }

private:
    // The position of the mask's lowest bit.
    std::size_t lowest() const { return block_ + trailing_zeros64(mask_); }

    bool next_in_block()
    {
        mask_ &= mask_ - 1;
        return mask_ != 0;
    }

    // How the walk tests the blocks it moves on to.
    static constexpr bool HEADS_ONLY = true; // for head bytes alone
    static constexpr bool FITTING = false;   // as the search does

    // The walk reads every head's length anyway, and a length that can never
    // fit puts the tail past the end, where the walk stops: so the blocks it
    // moves on to are tested for head bytes alone, without the length's
    // test, the longer part of a block test (nested frames put four heads
    // in a block, and the walk's time goes on little else). A head whose
    // length can never fit, met among them (FA 01 inside a frame), ends
    // that: the rest of its block, and the blocks after it, are tested as
    // the search tests them, so a run of such heads costs a block test per
    // block here too, not a check per head. The first block a walk moves on
    // to is tested in full: every read behind a carried head starts a walk
    // there, FA 01 repeated too.
    template <bool HOW> std::size_t walk(std::size_t tails_end)
    {
        if (!next_in_block() && !refill<FITTING>())
            return last_bytes();
        while (known_ == 0) {
            do {
                const std::size_t s = lowest();
                const std::size_t length = load_le16(p_ + s + LENGTH_LOW);
                if (s + length >= tails_end) {
                    if (HOW == FITTING || length <= MAX_PAYLOAD_LENGTH)
                        return s;
                    keep_fitting();
                    return walk<FITTING>(tails_end);
                }
                if (p_[s + FRAME_HEADER_SIZE + length] != FRAME_TAIL)
                    return s;
            } while (next_in_block());
            if (!refill<HOW>())
                return last_bytes();
        }
        return lowest();
    }

    // Drops from the block's mask the heads whose length can never fit, but
    // for the lowest, the one being passed over (the walk clears it next).
    void keep_fitting()
    {
        unsigned known; // none: the walk's block has no head of a known command
        mask_ = (mask_ & block_mask(p_ + block_, known)) | (mask_ & (~mask_ + 1));
    }

    template <bool HOW> bool refill()
    {
        const std::size_t s = block_ + BLOCK;
        if (ZORVANE_UNLIKELY(s >= blocks_end_)) {
            block_ = s - BLOCK; // the last bytes start right after it
            return false;
        }
        unsigned known;
        const unsigned mask =
            HOW == HEADS_ONLY ? head_mask(p_ + s, known) : block_mask(p_ + s, known);
        if (ZORVANE_UNLIKELY(!mask))
            return refill_after(s);
        block_ = s;
        mask_ = mask;
        known_ = known;
        return true;
    }

    bool refill_after(std::size_t s)
    {
        for (s += BLOCK; s < blocks_end_; s += BLOCK) {
            unsigned known;
            const unsigned mask = block_mask(p_ + s, known);
            if (mask) {
                block_ = s;
                mask_ = mask;
                known_ = known;
                return true;
            }
        }
        block_ = s - BLOCK; // the last bytes start right after it
        return false;
    }

    std::size_t last_bytes() { return search(block_ + BLOCK); }

    static constexpr std::size_t COMMAND = 1; // offsets of the command and the length's bytes
    static constexpr std::size_t LENGTH_LOW = 2;
    static constexpr std::size_t LENGTH_HIGH = 3;
    static_assert(MAX_PAYLOAD_LENGTH == 0x01EF, "the block test is written for 495");
    // The two commands the scan acts on differ in one bit.
    static constexpr std::uint8_t KNOWN_BIT = CMD_UPLOAD_REQUEST ^ CMD_PORT_DATA;
    static_assert((KNOWN_BIT & (KNOWN_BIT - 1)) == 0 &&
                      (CMD_PORT_DATA | KNOWN_BIT) == CMD_UPLOAD_REQUEST,
                  "the known commands differ in one bit");
#if defined(__SSE2__) && !defined(ZORVANE_NO_SIMD)
    static constexpr std::size_t BLOCK = 16;

    // The test's constants, made once per scan and kept in registers: left
    // to itself the compiler loads them again before every block.
    struct Constants {
        __m128i heads, one, low_fits, known_bit, known_command;
        Constants()
            : heads(_mm_set1_epi8(static_cast<char>(FRAME_HEAD))), one(_mm_set1_epi8(1)),
              low_fits(_mm_set1_epi8(static_cast<char>(MAX_PAYLOAD_LENGTH & 0xFF))),
              known_bit(_mm_set1_epi8(static_cast<char>(KNOWN_BIT))),
              known_command(_mm_set1_epi8(static_cast<char>(CMD_UPLOAD_REQUEST)))
        {
#  if defined(__GNUC__) || defined(__clang__)
            __asm__(""
                    : "+x"(heads), "+x"(one), "+x"(low_fits), "+x"(known_bit), "+x"(known_command));
#  endif
        }
    };
    Constants c_;

    // Bit k set if p[k] is a head byte and its length, p[k + 2] | p[k + 3]
    // << 8, is at most 495 (0x01EF): the high byte, rounded up by one when
    // the low byte is F0 or above, is at most 1. known: the same bits, of
    // the heads whose command is one the scan acts on (port data or an
    // upload request).
    unsigned block_mask(const std::uint8_t *p, unsigned &known) const
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i command = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + COMMAND));
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + LENGTH_LOW));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + LENGTH_HIGH));
        const __m128i is_head = _mm_cmpeq_epi8(bytes, c_.heads);
        const __m128i low_over = _mm_min_epu8(_mm_subs_epu8(low, c_.low_fits), c_.one);
        const __m128i high_rounded = _mm_adds_epu8(high, low_over);
        const __m128i fits = _mm_cmpeq_epi8(_mm_max_epu8(high_rounded, c_.one), c_.one);
        return mask_of(_mm_and_si128(is_head, fits), command, known);
    }

    // The same bits, of every head byte whatever its length.
    unsigned head_mask(const std::uint8_t *p, unsigned &known) const
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i command = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + COMMAND));
        return mask_of(_mm_cmpeq_epi8(bytes, c_.heads), command, known);
    }

    // The bits of hit, and in known those whose command the scan acts on.
    unsigned mask_of(__m128i hit, __m128i command, unsigned &known) const
    {
        const __m128i is_known =
            _mm_cmpeq_epi8(_mm_or_si128(command, c_.known_bit), c_.known_command);
        known = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(hit, is_known)));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    }
#else
    static constexpr std::size_t BLOCK = 8;

    static unsigned block_mask(const std::uint8_t *p, unsigned &known)
    {
        constexpr std::uint64_t above_one = BYTES_ONES * 0xFE;
        constexpr std::uint64_t top_nibble = BYTES_ONES * 0xF0;
        known = 0;
        const std::uint64_t head = is_head(p);
        if (!head)
            return 0;
        // A length fits if its high byte is 0, or 1 with a low byte below F0.
        const std::uint64_t high = load_le64(p + LENGTH_HIGH);
        const std::uint64_t low_over =
            zero_bytes((load_le64(p + LENGTH_LOW) & top_nibble) ^ top_nibble);
        const std::uint64_t fits = zero_bytes(high & above_one) & (zero_bytes(high) | ~low_over);
        return mask_of(head & fits, p, known);
    }

    // The same bits, of every head byte whatever its length.
    static unsigned head_mask(const std::uint8_t *p, unsigned &known)
    {
        known = 0;
        const std::uint64_t head = is_head(p);
        if (!head)
            return 0;
        return mask_of(head, p, known);
    }

    static std::uint64_t is_head(const std::uint8_t *p)
    {
        return zero_bytes(load_le64(p) ^ (BYTES_ONES * FRAME_HEAD));
    }

    // The bits of hit, and in known those whose command the scan acts on.
    static unsigned mask_of(std::uint64_t hit, const std::uint8_t *p, unsigned &known)
    {
        constexpr std::uint64_t known_bit = BYTES_ONES * KNOWN_BIT;
        constexpr std::uint64_t known_command = BYTES_ONES * CMD_UPLOAD_REQUEST;
        const std::uint64_t is_known =
            zero_bytes((load_le64(p + COMMAND) | known_bit) ^ known_command);
        known = gather_top_bits(hit & is_known);
        return gather_top_bits(hit);
    }

    // The top bit of each byte, gathered into bits 0-7.
    static unsigned gather_top_bits(std::uint64_t x)
    {
        return static_cast<unsigned>(((x >> 7) * 0x0102040810204080u) >> 56);
    }
#endif

    std::size_t search(std::size_t s)
    {
        for (; s < blocks_end_; s += BLOCK) {
            unsigned known;
            const unsigned mask = block_mask(p_ + s, known);
            if (mask) {
                block_ = s;
                mask_ = mask;
                known_ = known;
                return lowest();
            }
        }
        // The last bytes: any head byte, its length not (all) held.
        for (; s < end_; ++s)
            if (p_[s] == FRAME_HEAD)
                return take(s);
        return end_;
    }

    const std::uint8_t *p_;
    std::size_t end_;
    std::size_t blocks_end_;                      // a block test reads BLOCK + LENGTH_HIGH bytes
    std::size_t block_ = ~std::size_t{0} - BLOCK; // no block yet
    std::uint64_t mask_ = 0;
    // The block's candidates whose command the scan acts on; not 0 for a
    // candidate taken without a search, so none of its block is walked past.
    unsigned known_ = 1;
};

// Moves of 16, 8 and 4 bytes. copy_bytes of a constant size is a
// single load and store, never a library call (the library links no C
// runtime, so it cannot call memcpy or memmove).
template <std::size_t N> struct Bytes {
    std::uint8_t b[N];
};

template <std::size_t N> inline Bytes<N> load(const std::uint8_t *src)
{
    Bytes<N> v;
    copy_bytes<N>(&v, src);
    return v;
}

template <std::size_t N> inline void store(std::uint8_t *dst, const Bytes<N> &v)
{
    copy_bytes<N>(dst, &v);
}

// Forward copy; safe for the carry, where dst lies below src. As memcpy
// does, the last bytes are one move that may overlap the one before; it is
// loaded before anything is stored, since with overlapping regions the
// earlier stores may overwrite its source.
void copy_forward(std::uint8_t *dst, const std::uint8_t *src, std::size_t n)
{
    if (n >= 16) {
        const Bytes<16> last = load<16>(src + n - 16);
        for (std::size_t k = 0; k + 16 < n; k += 16)
            store(dst + k, load<16>(src + k));
        store(dst + n - 16, last);
    } else if (n >= 8) {
        const Bytes<8> first = load<8>(src), last = load<8>(src + n - 8);
        store(dst, first);
        store(dst + n - 8, last);
    } else if (n >= 4) {
        const Bytes<4> first = load<4>(src), last = load<4>(src + n - 4);
        store(dst, first);
        store(dst + n - 4, last);
    } else {
        for (std::size_t k = 0; k < n; ++k)
            dst[k] = src[k];
    }
}

// Scans p[0, total), decoding every complete port-data frame. Returns the
// position of the first frame that cannot be decided yet (its header or its
// tail is not held), or total when every byte was consumed. The decisions
// depend only on the bytes, so scanning the stream in pieces, held bytes
// first and then the caller's chunk in place, decides exactly as one scan
// over all of it would. total is at most the buffer's size. held_head says
// that p[0] is a head byte the last scan stopped at: it is taken as the
// first candidate without a search (a length that can never fit is passed
// over below, as the search would pass it over).
std::size_t scan(const std::uint8_t *p, std::size_t total, port_values *values, port_table *table,
                 bool &decoded_any, bool held_head = false)
{
    // Kept local: the record writes may alias anything, a flag in memory
    // would be stored again for every frame.
    bool decoded = false;
    Candidates candidates(p, total);
    // A candidate before this has its whole header.
    const std::size_t headers_end =
        total > FRAME_HEADER_SIZE - 1 ? total - (FRAME_HEADER_SIZE - 1) : 0;
    // Every candidate is tested against headers_end: one among the last
    // bytes, found without a block test, may lack part of its header.
    std::size_t s = held_head ? candidates.take(0) : candidates.from(0);
    // A frame whose head is at s has its tail held if s + length is below
    // this (the loop runs only when total is at least a header).
    const std::size_t tails_end = total - FRAME_HEADER_SIZE;
    if (s < headers_end)
        for (;;) {
            const std::size_t length = load_le16(p + s + 2);
            const std::size_t tail = s + FRAME_HEADER_SIZE + length;
            if (ZORVANE_UNLIKELY(s + length >= tails_end)) {
                // A scan never spans more than the buffer, so a length that
                // could never fit it ends here too: that head is passed over.
                if (length <= MAX_PAYLOAD_LENGTH)
                    break; // the tail is not held yet
            } else if (p[tail] != FRAME_TAIL) {
                // A well-formed frame of a command this parser does not know
                // is searched again from its second byte (below); after
                // anything else the search resumes inside the bytes just
                // handled, three before the tail, so a head byte among them
                // is found again.
                s = candidates.from(tail - 3);
                if (s >= headers_end)
                    break;
                continue;
            } else if (p[s + 1] == CMD_PORT_DATA) {
                decode_e5_func(p + s + FRAME_HEADER_SIZE, length, values, table);
                decoded = true;
                // In an upload the next frame starts right after the tail,
                // and then it is the next candidate, as the search would
                // find: of the three bytes the search resumes at, only the
                // one before the tail could start a frame that fits (heads
                // at the two before it would read the tail, or the head
                // after it, as their length's high byte). A head whose
                // length can never fit is passed over above, as the search
                // would pass it over. Its header is held.
                if (tail + FRAME_HEADER_SIZE < total && p[tail + 1] == FRAME_HEAD &&
                    p[tail - 1] != FRAME_HEAD) {
                    s = candidates.take(tail + 1);
                    continue;
                }
                s = candidates.from(tail - 3);
                if (s >= headers_end)
                    break;
                continue;
            } else if (p[s + 1] == CMD_UPLOAD_REQUEST) {
                s = candidates.from(tail - 3);
                if (s >= headers_end)
                    break;
                continue;
            }
            s = candidates.next(tails_end);
            if (s >= headers_end)
                break;
        }
    decoded_any = decoded_any || decoded;
    return s < total ? s : total;
}

// Bytes the carried frame still lacks before it can be decided. A carried
// frame is a head whose length, once held, is at most MAX_PAYLOAD_LENGTH,
// so the whole frame always fits the buffer.
std::size_t carried_frame_needs(const std::uint8_t *carried, std::size_t held)
{
    if (held < FRAME_HEADER_SIZE)
        return FRAME_HEADER_SIZE - held;
    return load_le16(carried + 2) + FRAME_OVERHEAD - held;
}

// Moves the carried bytes to the front of the buffer.
void carry_to_front()
{
    copy_forward(buffer, buffer + held_at, temp_buffer_len);
    held_at = 0;
}

// Feeds the held bytes from the chunk until the scan is past them. Takes what
// the carried frame lacks, and at least enough for every held byte to have
// its header, so a run of head bytes is not taken one byte at a time.
// Returns how many chunk bytes lie behind the point where the scan may go on
// in the caller's chunk; the buffer is then empty.
std::size_t advance_carried(const std::uint8_t *data, std::size_t len, port_values *values,
                            port_table *table, bool &decoded)
{
    const std::size_t held = temp_buffer_len;
    const std::size_t needs = carried_frame_needs(buffer, held);
    std::size_t take = needs > FRAME_HEADER_SIZE - 1 ? needs : FRAME_HEADER_SIZE - 1;
    if (take > PORT_BUFFER_SIZE - held)
        take = PORT_BUFFER_SIZE - held;
    if (take > len)
        take = len;
    copy_forward(buffer + held, data, take);
    const std::size_t total = held + take;
    if (take < needs) {
        temp_buffer_len = static_cast<std::uint16_t>(total);
        return take;
    }
    const std::size_t s = scan(buffer, total, values, table, decoded, true);
    if (s >= held) {
        temp_buffer_len = 0;
        return s - held;
    }
    copy_forward(buffer, buffer + s, total - s);
    temp_buffer_len = static_cast<std::uint16_t>(total - s);
    return take;
}

} // namespace

// A read that fits behind an unfinished frame joins it in the buffer; a
// larger one is scanned where the caller holds it, and only an unfinished
// frame is copied into the buffer. No received byte is dropped.
extern "C" std::uint8_t parse_port_data(const std::uint8_t *data, std::uint8_t len,
                                        port_values *values, port_table *table)
{
    bool decoded = false;
    std::size_t rest = len;
    const std::size_t held = temp_buffer_len;
    if (held > 0 && held + rest <= PORT_BUFFER_SIZE) {
        // The usual small read behind an unfinished frame: one scan over both
        // in the buffer, rather than one over the carried frame and another
        // over the chunk.
        if (held_at + held + rest > PORT_BUFFER_SIZE)
            carry_to_front();
        std::uint8_t *const carried = buffer + held_at;
        const bool undecided = rest < carried_frame_needs(carried, held);
        copy_forward(carried + held, data, rest);
        const std::size_t total = held + rest;
        if (undecided) { // the carried frame still lacks bytes: nothing to scan
            temp_buffer_len = static_cast<std::uint16_t>(total);
            return 0;
        }
        const std::size_t s = scan(carried, total, values, table, decoded, true);
        held_at = static_cast<std::uint16_t>(s < total ? held_at + s : 0);
        temp_buffer_len = static_cast<std::uint16_t>(total - s);
        return decoded ? 1 : 0;
    }
    if (held_at > 0)
        carry_to_front();
    while (rest > 0 && temp_buffer_len > 0) {
        const std::size_t passed = advance_carried(data, rest, values, table, decoded);
        data += passed;
        rest -= passed;
    }
    if (rest > 0) {
        const std::size_t s = scan(data, rest, values, table, decoded);
        copy_forward(buffer, data + s, rest - s);
        temp_buffer_len = static_cast<std::uint16_t>(rest - s);
    }
    return decoded ? 1 : 0;
}
