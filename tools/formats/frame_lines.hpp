// A frame as the tool reports it, with its number in the stream (1 for the
// first), its time, and its offset: a JSON line, a CSV row or a text line. A
// record no frame has filled yet is null in JSON, empty in CSV and "-" in
// text, never zeros that look like data; so is a time where none was
// measured (a file's bytes carry no arrival times).
//
//   {"number":3,"time":0.001734,"offset":84,"values":[7 ints],"table":null}
//   number,time,offset,value0,...,value6,table0,...,table31   (CSV header; rows end in CRLF)
//   3 0.001734 84 values 1 2 3 4 5 6 7 table -
//
// Relative times are a number of seconds; absolute times (UTC, ISO 8601) a
// string in JSON. The offset is where the frame ended in its input: the count
// of bytes up to and including its tail, so `xxd -s` finds it.
#ifndef ZORVANE_TOOLS_FRAME_LINES_HPP
#define ZORVANE_TOOLS_FRAME_LINES_HPP

#include <optional>
#include <string>

#include "formats/timestamps.hpp"
#include "zorvane.h"

namespace tool {

class FrameReader;

enum class FrameFormat { json, csv, text };

struct FrameStamp {
    unsigned long long number = 0;
    std::optional<std::string> time; // as FrameClock::frame_time() gives it; none unmeasured
    TimeStyle style = TimeStyle::relative;
    unsigned long long offset = 0; // the input's bytes up to and including the frame's tail
};

// A null record is one no frame has filled yet.
std::string frame_line(FrameFormat format, const FrameStamp &stamp, const port_values *values,
                       const port_table *table);

// The records as `frames` holds them after its latest frame.
std::string frame_line(FrameFormat format, const FrameStamp &stamp, const FrameReader &frames);

// What comes before the first frame: the CSV header, or nothing.
std::string frame_lines_header(FrameFormat format);

} // namespace tool

#endif
