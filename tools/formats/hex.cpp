#include "formats/hex.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "errors.hpp"

namespace tool {

namespace {

constexpr std::size_t FEED_SIZE = 65536;   // bytes handed to the sink at a time
constexpr std::size_t DECIDE_AFTER = 4096; // a dump's line is far shorter
constexpr std::size_t LONGEST_DUMP_LINE = 1 << 20;

bool is_separator(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == ',';
}

// A character as a reader can see it: 'g', or \x07 for what does not print.
std::string shown(char c)
{
    const auto u = static_cast<unsigned char>(c);
    char text[8];
    if (u >= 0x20 && u < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "'\\x%02X'", u);
    return text;
}

// Length of a run of hex digits starting at `at`.
std::size_t digits_at(const std::string &text, std::size_t at)
{
    std::size_t n = 0;
    while (at + n < text.size() && hex_digit(text[at + n]) >= 0)
        ++n;
    return n;
}

bool starts_with(const std::string &text, std::size_t at, const char *prefix)
{
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

} // namespace

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string to_hex(const std::uint8_t *data, std::size_t size)
{
    std::string out;
    char cell[4];
    for (std::size_t k = 0; k < size; ++k) {
        std::snprintf(cell, sizeof cell, k ? " %02X" : "%02X", data[k]);
        out += cell;
    }
    return out;
}

void HexReader::fail(std::size_t column, const std::string &what) const
{
    std::string where = source_.empty() ? "" : source_ + ", ";
    if (lines_)
        where += "line " + std::to_string(line_) + ", ";
    throw Failure(where + "column " + std::to_string(column_base_ + column + 1) + ": " + what);
}

void HexReader::emit(std::uint8_t byte)
{
    out_.push_back(byte);
    if (out_.size() >= FEED_SIZE && form_ == Form::plain) // a dump's row goes whole
        flush();
}

void HexReader::flush()
{
    if (out_.empty())
        return;
    emitted_ += out_.size();
    sink_(out_.data(), out_.size());
    out_.clear();
}

// Decodes the bytes in text[from, to). Unless the line has `ended`, a byte
// cut by the end of the piece is left for the next one; returns where
// decoding stopped.
std::size_t HexReader::plain_bytes(const std::string &text, std::size_t from, std::size_t to,
                                   bool ended)
{
    std::size_t at = from;
    while (at < to) {
        if (is_separator(text[at])) {
            ++at;
            continue;
        }
        if (!ended && to - at < 4) // "0xFA" is the longest byte
            return at;
        std::size_t digits = at;
        if (starts_with(text, at, "0x") || starts_with(text, at, "0X"))
            digits += 2;
        if (digits + 1 >= to || hex_digit(text[digits]) < 0 || hex_digit(text[digits + 1]) < 0) {
            const std::size_t bad =
                digits < to && hex_digit(text[digits]) >= 0 ? digits + 1 : digits;
            if (bad >= to || is_separator(text[bad]))
                fail(digits, "a byte needs two hex digits");
            fail(bad, shown(text[bad]) + " is not a hex digit");
        }
        emit(static_cast<std::uint8_t>(hex_digit(text[digits]) << 4 | hex_digit(text[digits + 1])));
        at = digits + 2;
    }
    return at;
}

unsigned long long HexReader::offset_at(const std::string &text, std::size_t digits) const
{
    if (digits > 16)
        fail(0, "an offset of " + std::to_string(digits) +
                    " hex digits is beyond any file (at most 16)");
    unsigned long long offset = 0;
    for (std::size_t k = 0; k < digits; ++k)
        offset = offset << 4 | static_cast<unsigned>(hex_digit(text[k]));
    return offset;
}

// Hands the sink copies of the row before "*", up to `until`, a batch of
// rows at a time: memory stays the same whatever the distance. The batch
// holds no more rows than the repeat needs, so a dump of many short "*"
// runs costs what it holds, not a full batch each.
void HexReader::repeat_rows(unsigned long long until)
{
    flush();
    const std::size_t row = last_row_.size();
    const unsigned long long needed = (until - total_) / row; // whole rows: checked before
    if (needed == 0)
        return;
    const std::size_t rows = static_cast<std::size_t>(
        std::min<unsigned long long>(std::max<std::size_t>(1, FEED_SIZE / row), needed));
    Bytes batch(rows * row);
    std::copy(last_row_.begin(), last_row_.end(), batch.begin());
    for (std::size_t filled = row; filled < batch.size(); filled *= 2) // copies of copies
        std::copy_n(batch.begin(), std::min(filled, batch.size() - filled),
                    batch.begin() + static_cast<std::ptrdiff_t>(filled));
    while (total_ < until) {
        const unsigned long long left = until - total_;
        const std::size_t n = left < batch.size() ? static_cast<std::size_t>(left) : batch.size();
        sink_(batch.data(), n);
        emitted_ += n;
        total_ += n;
    }
}

void HexReader::check_offset(const std::string &text, std::size_t digits)
{
    const unsigned long long offset = offset_at(text, digits);
    if (repeating_) {
        // "*" stood for copies of the row before, up to this offset.
        const std::size_t row = last_row_.size();
        if (row == 0 || offset < total_ || (offset - total_) % row != 0)
            fail(0, "the offset after \"*\" does not follow from the rows before");
        repeat_rows(offset);
        repeating_ = false;
    }
    if (offset != total_) {
        char what[96];
        std::snprintf(what, sizeof what,
                      "offset %llx, but %llx bytes came before it (a lost line?)", offset, total_);
        fail(0, what);
    }
}

// A dump's text column shows each byte as its character, or '.' where it
// does not print. Bytes read in another order than the dump's own (`xxd -e`
// writes its groups little-endian) do not match it.
void HexReader::check_text_column(const std::string &text, std::size_t from, std::size_t to,
                                  const Bytes &row)
{
    if (to < from || to - from != row.size())
        return; // no text column, or one cut short
    for (std::size_t k = 0; k < row.size(); ++k) {
        const std::uint8_t b = row[k];
        const char want = b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
        if (text[from + k] != want)
            fail(from + k,
                 "the text column does not match the bytes before it (an `xxd -e` dump, whose "
                 "groups are little-endian?); understood: plain hex, xxd dumps without -e and "
                 "hexdump -C dumps");
    }
}

void HexReader::dump_line(const std::string &text)
{
    if (text == "*") {
        repeating_ = true;
        return;
    }
    const std::size_t digits = digits_at(text, 0);
    if (digits < 4)
        fail(0, "expected an offset, as every line of a dump starts with");
    check_offset(text, digits);
    std::size_t from = digits, to = text.size();
    std::size_t text_from = to, text_to = to;
    if (form_ == Form::xxd) {
        if (!starts_with(text, from, ": "))
            fail(from, "expected \": \" after the offset");
        from += 2;
        const std::size_t gap = text.find("  ", from); // two spaces end the bytes
        if (gap != std::string::npos)
            to = text_from = gap;
    } else {
        const std::size_t bar = text.find('|', from);
        if (bar != std::string::npos) {
            to = bar;
            text_from = bar + 1;
            text_to = text.rfind('|');
        } else if (text.find_first_not_of(' ', from) != std::string::npos) {
            fail(from, "expected the text column \"|...|\" after the bytes");
        }
    }
    flush();
    plain_bytes(text, from, to, true);
    last_row_ = out_;
    total_ += last_row_.size();
    if (form_ == Form::xxd && text_to - text_from >= last_row_.size() + 2) {
        // The text column is the line's last characters, after the padding.
        const std::size_t column = text_to - last_row_.size();
        const std::size_t shown_from = text.find_first_not_of(' ', text_from);
        if (shown_from >= column && shown_from != std::string::npos) // else no text column
            check_text_column(text, column, text_to, last_row_);
    } else if (form_ == Form::hexdump) {
        check_text_column(text, text_from, text_to, last_row_);
    }
}

void HexReader::decide_form()
{
    const std::size_t digits = digits_at(pending_, 0);
    if (digits >= 4 && starts_with(pending_, digits, ": ")) {
        form_ = Form::xxd;
    } else if (digits >= 4 && starts_with(pending_, digits, "  ") &&
               pending_.find('|') != std::string::npos) {
        form_ = Form::hexdump;
    } else if (digits >= 6 && pending_.find_first_not_of('0') == digits &&
               (pending_[digits] == ' ' || pending_[digits] == '\t')) {
        // "000000 fa a5": the offset od and hexdump (without -C) start with,
        // which plain hex would take for three bytes of data.
        fail(0, "a dump with offsets that is neither xxd nor hexdump -C (od, or hexdump "
                "without -C?); understood: plain hex, xxd dumps without -e and hexdump -C dumps");
    } else {
        form_ = Form::plain;
    }
}

// Decodes what the current line holds so far; `ended` when its newline (or
// the text's end) has come.
void HexReader::take_line(bool ended)
{
    if (form_ == Form::unknown) {
        // A blank line decides nothing. Blanks that begin a line stay with
        // it until it is decided, so a line decides the same however the
        // text was cut (" 00000000: fa" is not an xxd dump).
        if (ended && pending_.find_first_not_of(" \t\r") == std::string::npos)
            return;
        if (!ended && pending_.size() < DECIDE_AFTER)
            return; // a dump's first line is shorter: wait for its end
        decide_form();
    }
    if (form_ == Form::plain) {
        const std::size_t used = plain_bytes(pending_, 0, pending_.size(), ended);
        pending_.erase(0, used);
        column_base_ += used;
        return;
    }
    if (!ended) {
        if (pending_.size() > LONGEST_DUMP_LINE)
            fail(LONGEST_DUMP_LINE, "a line of a dump longer than any dump writes");
        return;
    }
    if (!pending_.empty() && pending_.back() == '\r')
        pending_.pop_back();
    if (!pending_.empty())
        dump_line(pending_);
}

void HexReader::text(const char *data, std::size_t size)
{
    while (size > 0) {
        const void *newline = std::memchr(data, '\n', size);
        const std::size_t n =
            newline ? static_cast<std::size_t>(static_cast<const char *>(newline) - data) : size;
        pending_.append(data, n);
        take_line(newline != nullptr);
        if (!newline)
            break;
        pending_.clear();
        column_base_ = 0;
        ++line_;
        data += n + 1;
        size -= n + 1;
    }
    flush();
}

void HexReader::finish()
{
    take_line(true);
    flush();
    if (repeating_)
        fail(0, "the dump ends in \"*\" without the offset that closes it");
}

Bytes parse_hex(const std::string &text, const std::string &source)
{
    Bytes out;
    HexReader reader(
        source,
        [&out](const std::uint8_t *data, std::size_t n) { out.insert(out.end(), data, data + n); },
        false);
    reader.text(text.data(), text.size());
    reader.finish();
    return out;
}

} // namespace tool
