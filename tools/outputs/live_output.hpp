// The live screen on a terminal: the latest records, what changed, the
// trends of the values and the link's status, redrawn at a human rate.
#ifndef ZORVANE_TOOLS_LIVE_OUTPUT_HPP
#define ZORVANE_TOOLS_LIVE_OUTPUT_HPP

#include <memory>
#include <string>

#include "outputs/frame_output.hpp"

namespace tool {

// Takes the terminal's screen (begin_screen) and gives it back when it ends;
// null when the terminal cannot show it (then print lines instead).
std::unique_ptr<FrameOutput> make_live_output(const std::string &port, unsigned baud);

} // namespace tool

#endif
