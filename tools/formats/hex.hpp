// Hex text in and out: single reports on the command line, and captures as
// plain hex, `xxd` dumps or `hexdump -C` dumps.
#ifndef ZORVANE_TOOLS_HEX_HPP
#define ZORVANE_TOOLS_HEX_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tool {

using Bytes = std::vector<std::uint8_t>;

// A hex digit's value, or -1 for anything else.
int hex_digit(char c);

// "FA A5 0E" style: upper case, one space between bytes.
std::string to_hex(const std::uint8_t *data, std::size_t size);

// Reads hex text as it comes, in pieces of any size, and hands the bytes it
// decodes to a sink. The first line that holds anything decides the form
// for the whole text:
// - plain hex: bytes of two digits, each with an optional 0x, with any
//   whitespace, ':' or ',' between them (or nothing: "FAE5"); a line may be
//   of any length (a one-line dump of a whole capture is read as it comes);
// - an `xxd` dump: "00000010: fae5 0200  ..text.." (offset and text skipped);
// - a `hexdump -C` dump: "00000010  fa e5 02 00  |..text..|", "*" lines
//   (repeats of the line before) and the closing offset line.
// A dump's offsets must match the bytes before them, so a lost line is
// noticed, and its text column must match its bytes, so an `xxd -e` dump
// (groups written little-endian) is not read in the wrong order. A "*" is
// fed to the sink in bounded pieces, whatever the offsets. Text that starts
// with an offset but is neither form (`od`, `hexdump` without -C) is
// refused rather than read with its offsets as data. Errors are Failures
// that name the source, line and column.
class HexReader {
public:
    using Sink = std::function<void(const std::uint8_t *, std::size_t)>;

    // `lines`: name line numbers in errors (a file; not a single argument).
    HexReader(std::string source, Sink sink, bool lines = true)
        : source_(std::move(source)), sink_(std::move(sink)), lines_(lines)
    {
    }

    // Decodes the next piece of the text, newlines included.
    void text(const char *data, std::size_t size);

    // Call at the end of the text: decodes a last line without a newline; a
    // hexdump "*" must be closed by an offset.
    void finish();

    // Bytes handed to the sink so far.
    unsigned long long bytes() const { return emitted_; }

private:
    enum class Form { unknown, plain, xxd, hexdump };

    void take_line(bool ended);
    void decide_form();
    std::size_t plain_bytes(const std::string &text, std::size_t from, std::size_t to, bool ended);
    void dump_line(const std::string &text);
    void check_text_column(const std::string &text, std::size_t from, std::size_t to,
                           const Bytes &row);
    unsigned long long offset_at(const std::string &text, std::size_t digits) const;
    void check_offset(const std::string &text, std::size_t digits);
    void repeat_rows(unsigned long long until);
    void emit(std::uint8_t byte);
    void flush();
    [[noreturn]] void fail(std::size_t column, const std::string &what) const;

    std::string source_;
    Sink sink_;
    bool lines_;
    Form form_ = Form::unknown;
    unsigned long line_ = 1;
    std::string pending_;         // the current line's text not decoded yet
    std::size_t column_base_ = 0; // columns of the current line before pending_
    Bytes out_;                   // decoded, not yet handed to the sink
    unsigned long long emitted_ = 0;
    unsigned long long total_ = 0; // a dump's bytes so far, for the offsets
    Bytes last_row_;               // a dump's previous row, for "*"
    bool repeating_ = false;
};

// One value in plain hex (a single report given on the command line).
Bytes parse_hex(const std::string &text, const std::string &source);

} // namespace tool

#endif
