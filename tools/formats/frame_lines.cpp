/*
 * Builds one output line per frame as JSON, CSV or text, and the header CSV needs. The public
 * frame_line() taking a FrameReader turns its have_ flags into null pointers, and the other
 * overload picks the builder by format. Each builder reads a null record as one not received yet.
 * The functions keep no state, so the caller prints the header once, before the first row.
 */
#include "formats/frame_lines.hpp"

#include <charconv>

#include "formats/frames.hpp"

namespace tool {

namespace {

void append_words(std::string &out, const std::uint16_t *words, std::size_t n, char separator)
{
    // 65535 needs five characters; to_chars() writes no terminator, so its end pointer gives the
    // length.
    char digits[8];
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0)
            out += separator;
        const auto end = std::to_chars(digits, digits + sizeof digits, words[k]).ptr;
        out.append(digits, end);
    }
}

std::string json_line(const FrameStamp &stamp, const port_values *values, const port_table *table)
{
    std::string out = "{\"number\":" + std::to_string(stamp.number) + ",\"time\":";
    // An absolute time is quoted because it is not a JSON number; a relative one goes in bare.
    if (!stamp.time)
        out += "null";
    else
        out += stamp.style == TimeStyle::absolute ? "\"" + *stamp.time + "\"" : *stamp.time;
    out += ",\"offset\":" + std::to_string(stamp.offset) + ",\"values\":";
    if (values) {
        out += '[';
        append_words(out, values->words, 7, ',');
        out += ']';
    } else {
        out += "null";
    }
    out += ",\"table\":";
    if (table) {
        out += '[';
        append_words(out, table->words, 32, ',');
        out += ']';
    } else {
        out += "null";
    }
    return out + "}\n";
}

std::string csv_line(const FrameStamp &stamp, const port_values *values, const port_table *table)
{
    // A missing time leaves its field empty but keeps both commas, so later columns do not shift.
    std::string out = std::to_string(stamp.number) + "," + stamp.time.value_or("") + "," +
                      std::to_string(stamp.offset) + ",";
    if (values)
        append_words(out, values->words, 7, ',');
    else
        out += std::string(6, ',');
    // Joins the two records. Seven empty values need 6 commas and 32 empty table words need 31, so
    // every row has 3 + 7 + 32 = 42 fields, matching the header.
    out += ',';
    if (table)
        append_words(out, table->words, 32, ',');
    else
        out += std::string(31, ',');
    return out + "\r\n";
}

std::string text_line(const FrameStamp &stamp, const port_values *values, const port_table *table)
{
    std::string out = std::to_string(stamp.number) + " " + stamp.time.value_or("-") + " " +
                      std::to_string(stamp.offset) + " values ";
    if (values)
        append_words(out, values->words, 7, ' ');
    else
        out += '-';
    out += " table ";
    if (table)
        append_words(out, table->words, 32, ' ');
    else
        out += '-';
    return out + "\n";
}

} // namespace

std::string frame_line(FrameFormat format, const FrameStamp &stamp, const port_values *values,
                       const port_table *table)
{
    if (format == FrameFormat::json)
        return json_line(stamp, values, table);
    if (format == FrameFormat::csv)
        return csv_line(stamp, values, table);
    return text_line(stamp, values, table);
}

std::string frame_line(FrameFormat format, const FrameStamp &stamp, const FrameReader &frames)
{
    // The pointers refer to the reader's own records and are used only during this call.
    return frame_line(format, stamp, frames.have_values() ? &frames.values() : nullptr,
                      frames.have_table() ? &frames.table() : nullptr);
}

std::string frame_lines_header(FrameFormat format)
{
    if (format != FrameFormat::csv)
        return "";
    std::string out = "number,time,offset";
    // These counts must match those in csv_line(), or the names no longer line up with the fields.
    for (int k = 0; k < 7; ++k)
        out += ",value" + std::to_string(k);
    for (int k = 0; k < 32; ++k)
        out += ",table" + std::to_string(k);
    return out + "\r\n";
}

} // namespace tool
