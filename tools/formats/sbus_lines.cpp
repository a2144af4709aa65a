/*
 * Turns one SBUS frame and its stamp into a line of JSON, CSV or text, added to the end of the
 * caller's string. append_sbus_line picks the writer by format, and the three writers share
 * append_number and append_list, so a change in those shows in every format. Nothing is kept
 * between calls. The CSV header is made separately and has to stay in step with append_csv.
 */
#include "formats/sbus_lines.hpp"

#include <charconv>

namespace tool {

namespace {

void append_number(std::string &out, unsigned long long n)
{
    // The largest 64-bit number has 20 digits, so the conversion fits. to_chars writes no
    // terminator, hence the append by range.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// `value` converts each channel on its way out, so one loop serves both the bus values and the
// standard range. The separator goes before every channel but the first, which leaves none at the
// end.
template <class Value>
void append_list(std::string &out, const SbusFrame &frame, char separator, Value value)
{
    for (std::size_t k = 0; k < SBUS_CHANNELS; ++k) {
        if (k > 0)
            out += separator;
        append_number(out, value(frame.channels[k]));
    }
}

std::uint16_t as_is(std::uint16_t v) { return v; }

void append_json(std::string &out, const FrameStamp &stamp, const SbusFrame &frame)
{
    const auto flag = [](bool set) { return set ? "true" : "false"; };
    out += "{\"number\":";
    append_number(out, stamp.number);
    out += ",\"time\":";
    // A relative time is already a JSON number and goes in bare; an absolute one is a date and
    // needs quotes.
    if (!stamp.time)
        out += "null";
    else if (stamp.style == TimeStyle::absolute)
        out += "\"" + *stamp.time + "\"";
    else
        out += *stamp.time;
    out += ",\"channels\":[";
    append_list(out, frame, ',', as_is);
    out += "],\"standard\":[";
    append_list(out, frame, ',', sbus_standard_value);
    out += "],\"ch17\":";
    out += flag(frame.ch17());
    out += ",\"ch18\":";
    out += flag(frame.ch18());
    out += ",\"frame_lost\":";
    out += flag(frame.frame_lost());
    out += ",\"failsafe\":";
    out += flag(frame.failsafe());
    out += ",\"end\":";
    append_number(out, frame.end);
    out += "}\n";
}

void append_csv(std::string &out, const FrameStamp &stamp, const SbusFrame &frame)
{
    append_number(out, stamp.number);
    out += ',';
    out += stamp.time.value_or("");
    out += ',';
    append_list(out, frame, ',', as_is);
    out += ',';
    append_list(out, frame, ',', sbus_standard_value);
    for (const bool set : {frame.ch17(), frame.ch18(), frame.frame_lost(), frame.failsafe()})
        out += set ? ",1" : ",0";
    out += ',';
    append_number(out, frame.end);
    out += "\r\n";
}

void append_text(std::string &out, const FrameStamp &stamp, const SbusFrame &frame)
{
    static const char digits[] = "0123456789ABCDEF";
    append_number(out, stamp.number);
    out += ' ';
    out += stamp.time.value_or("-");
    out += " channels ";
    append_list(out, frame, ' ', as_is);
    out += frame.ch17() ? " ch17 1" : " ch17 0";
    out += frame.ch18() ? " ch18 1" : " ch18 0";
    out += frame.frame_lost() ? " frame_lost 1" : " frame_lost 0";
    out += frame.failsafe() ? " failsafe 1" : " failsafe 0";
    out += " end 0x";
    // High half first: 0x14 gives '1', then '4'.
    out += digits[frame.end >> 4];
    out += digits[frame.end & 15];
    out += '\n';
}

} // namespace

void append_sbus_line(std::string &out, FrameFormat format, const FrameStamp &stamp,
                      const SbusFrame &frame)
{
    if (format == FrameFormat::json)
        append_json(out, stamp, frame);
    else if (format == FrameFormat::csv)
        append_csv(out, stamp, frame);
    else
        append_text(out, stamp, frame);
}

std::string sbus_lines_header(FrameFormat format)
{
    if (format != FrameFormat::csv)
        return "";
    // 2 + 16 + 16 + 5 = 39 columns, in the order append_csv writes them; change both together.
    std::string out = "number,time";
    for (int k = 1; k <= 16; ++k)
        out += ",ch" + std::to_string(k);
    for (int k = 1; k <= 16; ++k)
        out += ",std" + std::to_string(k);
    return out + ",ch17,ch18,frame_lost,failsafe,end\r\n";
}

} // namespace tool
