// --record FILE: every read and write on the link, written as it happens.
#ifndef ZORVANE_TOOLS_RECORDING_OUTPUT_HPP
#define ZORVANE_TOOLS_RECORDING_OUTPUT_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "outputs/frame_output.hpp"

namespace tool {

// Creates the file now (a path that cannot be written throws Failure);
// `wall_start` is the session's time zero on the wall clock.
std::unique_ptr<FrameOutput> make_recording_output(const std::string &path,
                                                   std::int64_t wall_start);

} // namespace tool

#endif
