// The tool's hex reader, on any text a user may hand it. The input is the
// text. It is read once whole and once in pieces cut by the text's own hash
// (as a pipe hands it over): both give the same bytes, or the same refusal,
// which names a line and a column inside the text. Whatever bytes it accepts,
// written back as plain hex, as an `xxd` dump and as a `hexdump -C` dump
// (with "*" for repeated rows), read back as the same bytes; read as a single
// value (a report on the command line) they are the same too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check.hpp"
#include "errors.hpp"
#include "formats/hex.hpp"

namespace {

using tool::Bytes;

// A "*" may stand for gigabytes; the harness keeps the first of them.
constexpr std::size_t KEEP = 1 << 18;
const std::string SOURCE = "fuzz input";

struct Kept {}; // thrown by the sink once KEEP bytes have come

struct Outcome {
    Bytes bytes;       // what the sink was handed, up to KEEP
    bool kept = false; // stopped at KEEP
    std::string error; // the refusal, if any
};

// A small generator for the cuts, seeded by the text, so a replay cuts the
// same way.
struct Cuts {
    std::uint64_t state;
    explicit Cuts(const std::string &text) : state(0xcbf29ce484222325ULL)
    {
        for (const char c : text)
            state = (state ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    std::size_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        switch (state % 4) {
        case 0: return 1 + state / 4 % 3;    // inside a byte or "0x"
        case 1: return 1 + state / 4 % 64;   // inside a line
        case 2: return 1 + state / 4 % 4200; // across lines, and past the form's decision
        default: return 0;                   // an empty piece
        }
    }
};

Outcome read(const std::string &text, bool in_pieces)
{
    Outcome out;
    tool::HexReader reader(SOURCE, [&out](const std::uint8_t *data, std::size_t n) {
        const std::size_t room = KEEP - out.bytes.size();
        out.bytes.insert(out.bytes.end(), data, data + std::min(n, room));
        if (n >= room)
            throw Kept{};
    });
    try {
        if (in_pieces) {
            Cuts cuts(text);
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t n = std::min(cuts.next(), text.size() - at);
                reader.text(text.data() + at, n);
                at += n;
            }
        } else {
            reader.text(text.data(), text.size());
        }
        reader.finish();
        FUZZ_CHECK(reader.bytes() == out.bytes.size());
    } catch (const Kept &) {
        out.kept = true;
    } catch (const tool::Failure &e) {
        out.error = e.what();
    }
    return out;
}

bool is_prefix(const Bytes &a, const Bytes &b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::size_t number_at(const std::string &text, std::size_t &at)
{
    std::size_t n = 0, digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
        n = n * 10 + static_cast<std::size_t>(text[at] - '0');
    FUZZ_CHECK(digits > 0 && digits < 12);
    return n;
}

bool starts_with(const std::string &text, std::size_t at, const std::string &prefix)
{
    return text.compare(at, prefix.size(), prefix) == 0;
}

// "fuzz input, line N, column M: why", with the column inside line N (or
// just past its end) and a reason after it.
void check_names_its_place(const std::string &error, const std::string &text)
{
    std::size_t at = 0;
    FUZZ_CHECK(starts_with(error, at, SOURCE + ", line "));
    at += SOURCE.size() + 7;
    const std::size_t line = number_at(error, at);
    FUZZ_CHECK(starts_with(error, at, ", column "));
    at += 9;
    const std::size_t column = number_at(error, at);
    FUZZ_CHECK(starts_with(error, at, ": ") && error.size() > at + 2);
    std::size_t from = 0;
    for (std::size_t k = 1; k < line; ++k) {
        from = text.find('\n', from);
        FUZZ_CHECK(from != std::string::npos);
        ++from;
    }
    const std::size_t end = std::min(text.find('\n', from), text.size());
    FUZZ_CHECK(line >= 1 && column >= 1 && column <= end - from + 1);
}

std::string plain(const Bytes &bytes, std::size_t per_line)
{
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += per_line)
        text += tool::to_hex(bytes.data() + at, std::min(per_line, bytes.size() - at)) + "\n";
    return text;
}

char shown(std::uint8_t b) { return b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.'; }

void put_hex(std::string &text, std::uint8_t b)
{
    static const char digits[] = "0123456789abcdef";
    text += digits[b >> 4];
    text += digits[b & 15];
}

// As `xxd -c COLUMNS -g GROUP` writes it.
std::string xxd(const Bytes &bytes, std::size_t columns, std::size_t group)
{
    std::string text;
    char cell[24];
    for (std::size_t at = 0; at < bytes.size(); at += columns) {
        const std::size_t n = std::min(columns, bytes.size() - at);
        std::snprintf(cell, sizeof cell, "%08zx: ", at);
        text += cell;
        for (std::size_t k = 0; k < columns; ++k) {
            if (k < n)
                put_hex(text, bytes[at + k]);
            else
                text += "  ";
            if ((k + 1) % group == 0)
                text += ' ';
        }
        text += ' ';
        for (std::size_t k = 0; k < n; ++k)
            text += shown(bytes[at + k]);
        text += '\n';
    }
    return text;
}

// As `hexdump -C` writes it: a row the same as the one before is a "*", and
// the total closes the dump.
std::string hexdump_c(const Bytes &bytes)
{
    std::string text;
    char cell[24];
    bool starred = false;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
        if (at >= 16 && n == 16 &&
            std::equal(bytes.begin() + static_cast<long>(at - 16),
                       bytes.begin() + static_cast<long>(at),
                       bytes.begin() + static_cast<long>(at))) {
            if (!starred)
                text += "*\n";
            starred = true;
            continue;
        }
        starred = false;
        std::snprintf(cell, sizeof cell, "%08zx  ", at);
        text += cell;
        for (std::size_t k = 0; k < 16; ++k) {
            if (k < n)
                put_hex(text, bytes[at + k]);
            else
                text += "  ";
            text += ' ';
            if (k == 7)
                text += ' ';
        }
        text += " |";
        for (std::size_t k = 0; k < n; ++k)
            text += shown(bytes[at + k]);
        text += "|\n";
    }
    if (!bytes.empty()) {
        std::snprintf(cell, sizeof cell, "%08zx\n", bytes.size());
        text += cell;
    }
    return text;
}

void check_reads_back(const std::string &written, const Bytes &bytes)
{
    const Outcome again = read(written, false);
    if (!again.error.empty())
        std::fprintf(stderr, "%s\nrefused: %s\n", written.c_str(), again.error.c_str());
    FUZZ_CHECK(again.error.empty() && !again.kept);
    FUZZ_CHECK(again.bytes == bytes);
}

// As a single value the same text is refused for the same reason, at the
// same column, without the line.
void check_single_value_refused(const std::string &text, const std::string &error)
{
    const std::size_t line = error.find(", line ");
    const std::size_t column = error.find(", column ");
    const std::string want = error.substr(0, line) + error.substr(column);
    try {
        tool::parse_hex(text, SOURCE);
        FUZZ_CHECK(false);
    } catch (const tool::Failure &e) {
        FUZZ_CHECK(e.what() == want);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const Outcome whole = read(text, false);
    const Outcome pieces = read(text, true);

    if (whole.error != pieces.error)
        std::fprintf(stderr, "read whole: %s\nread in pieces: %s\n", whole.error.c_str(),
                     pieces.error.c_str());
    FUZZ_CHECK(whole.error == pieces.error);
    FUZZ_CHECK(whole.kept == pieces.kept);
    if (!whole.error.empty()) {
        // Bytes before a refusal reach the sink as pieces end, so one read
        // may have handed over more of them than the other.
        FUZZ_CHECK(is_prefix(whole.bytes, pieces.bytes) || is_prefix(pieces.bytes, whole.bytes));
        check_names_its_place(whole.error, text);
        check_single_value_refused(text, whole.error);
        return 0;
    }
    FUZZ_CHECK(whole.bytes == pieces.bytes);
    if (whole.kept)
        return 0;

    const Bytes &bytes = whole.bytes;
    check_reads_back(plain(bytes, 16), bytes);
    check_reads_back(plain(bytes, bytes.size() + 1), bytes); // one line, however long
    // xxd's default, or -c 8 -g 1, or -g 4: one of them, by the text's size.
    const std::size_t columns[] = {16, 8, 16}, groups[] = {2, 1, 4};
    check_reads_back(xxd(bytes, columns[size % 3], groups[size % 3]), bytes);
    check_reads_back(hexdump_c(bytes), bytes);

    // A single value (a report on the command line) reads the same, and is
    // refused for the same reason without a line.
    try {
        FUZZ_CHECK(tool::parse_hex(text, SOURCE) == bytes);
    } catch (const tool::Failure &e) {
        std::fprintf(stderr, "as a single value: %s\n", e.what());
        FUZZ_CHECK(false);
    }
    return 0;
}
