// An SBUS frame as `sbus --read` and `decode --sbus` print it, with its
// number in the stream (1 for the first) and its time: a JSON line, a CSV
// row or a text line. As for the device's frames (frame_lines.hpp), a time
// that was not measured (a file's bytes carry none) is null in JSON, empty
// in CSV and "-" in text.
//
//   {"number":1,"time":0.014012,"channels":[16 ints],"standard":[16 ints],
//    "ch17":false,"ch18":false,"frame_lost":false,"failsafe":false,"end":4}
//                                                              (one line)
//   number,time,ch1,...,ch16,std1,...,std16,ch17,ch18,frame_lost,failsafe,end
//                                            (CSV header; rows end in CRLF)
//   1 0.014012 channels 992 ... 992 ch17 0 ch18 0 frame_lost 0 failsafe 0 end 0x04
//
// `channels` are the bus values (0-2047), `standard` the same in the host's
// standard range (sbus_standard_value). The flags are booleans in JSON and 0
// or 1 elsewhere; the end byte is a number in JSON and CSV (0x14 is 20), hex
// in the text line.
#ifndef ZORVANE_TOOLS_SBUS_LINES_HPP
#define ZORVANE_TOOLS_SBUS_LINES_HPP

#include <string>

#include "formats/frame_lines.hpp"
#include "formats/sbus_frames.hpp"

namespace tool {

// Appends the frame's line to `out`. Only number, time and style of the
// stamp are used: an SBUS frame's place in its input is not shown.
void append_sbus_line(std::string &out, FrameFormat format, const FrameStamp &stamp,
                      const SbusFrame &frame);

// What comes before the first frame: the CSV header, or nothing.
std::string sbus_lines_header(FrameFormat format);

} // namespace tool

#endif
