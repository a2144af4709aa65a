// --web [ADDRESS:]PORT: the frames served while the monitor runs, as a page
// and a stream of events (web/web_view.hpp).
#ifndef ZORVANE_TOOLS_WEB_OUTPUT_HPP
#define ZORVANE_TOOLS_WEB_OUTPUT_HPP

#include <memory>
#include <string>

#include "outputs/frame_output.hpp"
#include "web/web_address.hpp"

namespace tool {

// Listens at once: a taken port throws Failure before the device is asked
// for anything. The page's header names `port` and `baud`.
std::unique_ptr<FrameOutput> make_web_output(const WebAddress &address, const std::string &port,
                                             unsigned baud);

} // namespace tool

#endif
