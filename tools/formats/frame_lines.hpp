// A frame as the tool reports it, with its number in the stream (1 for the
// first) and its time: a JSON line, a CSV row or a text line. A record no
// frame has filled yet is null in JSON, empty in CSV and "-" in text, never
// zeros that look like data.
//
//   {"number":3,"time":0.001734,"values":[7 ints],"table":null}
//   number,time,value0,...,value6,table0,...,table31     (CSV header; rows end in CRLF)
//   3 0.001734 values 1 2 3 4 5 6 7 table -
//
// Relative times are a number of seconds; absolute times (UTC, ISO 8601) a
// string in JSON.
#ifndef ZORVANE_TOOLS_FRAME_LINES_HPP
#define ZORVANE_TOOLS_FRAME_LINES_HPP

#include <string>

#include "formats/timestamps.hpp"
#include "zorvane.h"

namespace tool {

class FrameReader;

enum class FrameFormat { json, csv, text };

struct FrameStamp {
    unsigned long long number = 0;
    std::string time; // as FrameClock::frame_time() gives it
    TimeStyle style = TimeStyle::relative;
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
