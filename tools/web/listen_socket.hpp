// The web view's listening socket refuses a port another program (or
// another monitor) already listens on: httplib's default lets a second
// listener share the port on Linux (SO_REUSEPORT).
#ifndef ZORVANE_TOOLS_LISTEN_SOCKET_HPP
#define ZORVANE_TOOLS_LISTEN_SOCKET_HPP

#include <httplib.h>

namespace tool {

void make_listen_socket_exclusive(socket_t sock); // listen_socket_{posix,windows}.cpp

} // namespace tool

#endif
