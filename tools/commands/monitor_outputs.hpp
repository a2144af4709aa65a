// The outputs a monitor run asked for, built from its options: the one place
// that names each kind of output. A new output is a file of its own in
// outputs/ and a line in monitor_outputs.cpp.
#ifndef ZORVANE_TOOLS_MONITOR_OUTPUTS_HPP
#define ZORVANE_TOOLS_MONITOR_OUTPUTS_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "commands/options.hpp"
#include "outputs/frame_output.hpp"

namespace tool {

using OutputList = std::vector<std::unique_ptr<FrameOutput>>;

// Those that must be ready before the port is opened (listening on a port,
// connecting to a server): one that cannot be throws Failure, and the
// device is never asked for anything.
void add_outputs_before_port(const MonitorOptions &options, OutputList &outputs);

// Those made once the port is open, before the upload is requested;
// `wall_start` is the wall-clock time (microseconds since 1970, UTC) of the
// session's time zero.
void add_outputs_after_port(const MonitorOptions &options, std::int64_t wall_start,
                            OutputList &outputs);

} // namespace tool

#endif
