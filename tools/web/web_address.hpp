// Where monitor --web listens: ADDRESS defaults to loopback; port 0 takes
// any free port (said on stderr). The command line's "[ADDRESS:]PORT" is
// read by parse_web_address (commands/options.hpp).
#ifndef ZORVANE_TOOLS_WEB_ADDRESS_HPP
#define ZORVANE_TOOLS_WEB_ADDRESS_HPP

#include <string>

namespace tool {

struct WebAddress {
    std::string host = "127.0.0.1";
    unsigned port = 0;
};

} // namespace tool

#endif
