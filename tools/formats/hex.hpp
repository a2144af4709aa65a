// Hex text in and out: single reports on the command line, and captures as
// plain hex, `xxd` dumps or `hexdump -C` dumps.
#ifndef ZORVANE_TOOLS_HEX_HPP
#define ZORVANE_TOOLS_HEX_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

using Bytes = std::vector<std::uint8_t>;

// "FA A5 0E" style: upper case, one space between bytes.
std::string to_hex(const std::uint8_t *data, std::size_t size);

// Reads hex text a line at a time. The first line that holds anything
// decides the form for the whole text:
// - plain hex: bytes of two digits, each with an optional 0x, with any
//   whitespace, ':' or ',' between them (or nothing: "FAE5");
// - an `xxd` dump: "00000010: fae5 0200  ..text.." (offset and text skipped);
// - a `hexdump -C` dump: "00000010  fa e5 02 00  |..text..|", "*" lines
//   (repeats of the line before) and the closing offset line.
// A dump's offsets must match the bytes before them, so a lost line is
// noticed. Errors are Failures that name the source, line and column.
class HexReader {
public:
    // `lines`: name line numbers in errors (a file; not a single argument).
    explicit HexReader(std::string source, bool lines = true)
        : source_(std::move(source)), lines_(lines)
    {
    }

    // Decodes one line (without its newline) and appends its bytes.
    void line(const std::string &text, Bytes &out);

    // Call at the end of the text: a hexdump "*" must be closed by an offset.
    void finish() const;

private:
    enum class Form { unknown, plain, xxd, hexdump };

    void plain_bytes(const std::string &text, std::size_t from, std::size_t to, Bytes &out);
    void dump_line(const std::string &text, Bytes &out);
    void check_offset(const std::string &text, std::size_t digits, Bytes &out);
    [[noreturn]] void fail(std::size_t column, const std::string &what) const;

    std::string source_;
    bool lines_;
    Form form_ = Form::unknown;
    unsigned long line_ = 0;
    unsigned long long total_ = 0; // bytes decoded so far, for the offsets
    Bytes last_row_;               // a dump's previous row, for "*"
    bool repeating_ = false;
};

// One value in plain hex (a single report given on the command line).
Bytes parse_hex(const std::string &text, const std::string &source);

} // namespace tool

#endif
