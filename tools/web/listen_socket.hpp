// The web view's listening socket, set up as httplib's default does not:
// it refuses a port another program (or another monitor) already listens on
// (httplib's default lets a second listener share it on Linux), and a
// connection accepted from it gives up a write its client takes nothing of
// for SEND_TIMEOUT, so a stalled client ends its own stream and never holds
// up the end of the monitor.
#ifndef ZORVANE_TOOLS_LISTEN_SOCKET_HPP
#define ZORVANE_TOOLS_LISTEN_SOCKET_HPP

#include <httplib.h>

namespace tool {

constexpr int SEND_TIMEOUT_SECONDS = 2;

void set_up_listen_socket(socket_t sock); // listen_socket_posix.cpp, listen_socket_windows.cpp

} // namespace tool

#endif
