#include "formats/hex.hpp"

#include <cctype>
#include <cstdio>

#include "errors.hpp"

namespace tool {

namespace {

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
    throw Failure(where + "column " + std::to_string(column + 1) + ": " + what);
}

void HexReader::plain_bytes(const std::string &text, std::size_t from, std::size_t to, Bytes &out)
{
    std::size_t at = from;
    while (at < to) {
        if (is_separator(text[at])) {
            ++at;
            continue;
        }
        if (starts_with(text, at, "0x") || starts_with(text, at, "0X"))
            at += 2;
        if (at + 1 >= to || hex_digit(text[at]) < 0 || hex_digit(text[at + 1]) < 0) {
            const std::size_t bad = at < to && hex_digit(text[at]) >= 0 ? at + 1 : at;
            if (bad >= to || is_separator(text[bad]))
                fail(at, "a byte needs two hex digits");
            fail(bad, shown(text[bad]) + " is not a hex digit");
        }
        out.push_back(
            static_cast<std::uint8_t>(hex_digit(text[at]) << 4 | hex_digit(text[at + 1])));
        at += 2;
    }
}

void HexReader::check_offset(const std::string &text, std::size_t digits, Bytes &out)
{
    const unsigned long long offset = std::stoull(text.substr(0, digits), nullptr, 16);
    if (repeating_) {
        // "*" stood for copies of the row before, up to this offset.
        const std::size_t row = last_row_.size();
        if (row == 0 || offset < total_ || (offset - total_) % row != 0)
            fail(0, "the offset after \"*\" does not follow from the rows before");
        for (; total_ < offset; total_ += row)
            out.insert(out.end(), last_row_.begin(), last_row_.end());
        repeating_ = false;
    }
    if (offset != total_) {
        char what[96];
        std::snprintf(what, sizeof what,
                      "offset %llx, but %llx bytes came before it (a lost line?)", offset, total_);
        fail(0, what);
    }
}

void HexReader::dump_line(const std::string &text, Bytes &out)
{
    if (text == "*") {
        repeating_ = true;
        return;
    }
    const std::size_t digits = digits_at(text, 0);
    if (digits < 4)
        fail(0, "expected an offset, as every line of a dump starts with");
    check_offset(text, digits, out);
    std::size_t from = digits, to = text.size();
    if (form_ == Form::xxd) {
        if (!starts_with(text, from, ": "))
            fail(from, "expected \": \" after the offset");
        from += 2;
        const std::size_t text_column = text.find("  ", from); // two spaces end the bytes
        if (text_column != std::string::npos)
            to = text_column;
    } else {
        const std::size_t bar = text.find('|', from);
        if (bar != std::string::npos)
            to = bar;
        else if (text.find_first_not_of(' ', from) != std::string::npos)
            fail(from, "expected the text column \"|...|\" after the bytes");
    }
    const std::size_t before = out.size();
    plain_bytes(text, from, to, out);
    last_row_.assign(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    total_ += last_row_.size();
}

void HexReader::line(const std::string &text, Bytes &out)
{
    ++line_;
    if (form_ == Form::unknown) {
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            return;
        const std::size_t digits = digits_at(text, 0);
        if (digits >= 4 && starts_with(text, digits, ": "))
            form_ = Form::xxd;
        else if (digits >= 4 && starts_with(text, digits, "  ") &&
                 text.find('|') != std::string::npos)
            form_ = Form::hexdump;
        else
            form_ = Form::plain;
    }
    std::string body = text;
    if (!body.empty() && body.back() == '\r')
        body.pop_back();
    if (form_ == Form::plain)
        plain_bytes(body, 0, body.size(), out);
    else if (!body.empty())
        dump_line(body, out);
}

void HexReader::finish() const
{
    if (repeating_)
        fail(0, "the dump ends in \"*\" without the offset that closes it");
}

Bytes parse_hex(const std::string &text, const std::string &source)
{
    HexReader reader(source, false);
    Bytes out;
    reader.line(text, out);
    return out;
}

} // namespace tool
