// Each frame as a line on standard output: text, JSON (--json) or CSV
// (--csv), in the order decoded.
#ifndef ZORVANE_TOOLS_LINE_OUTPUT_HPP
#define ZORVANE_TOOLS_LINE_OUTPUT_HPP

#include <memory>

#include "formats/frame_lines.hpp"
#include "outputs/frame_output.hpp"

namespace tool {

std::unique_ptr<FrameOutput> make_line_output(FrameFormat format);

} // namespace tool

#endif
