// The web view's listening socket, set up before it is bound so that it
// refuses a port another program (or another monitor) already listens on.
// What that takes differs: listen_socket_posix.cpp, listen_socket_windows.cpp.
#ifndef ZORVANE_TOOLS_LISTEN_SOCKET_HPP
#define ZORVANE_TOOLS_LISTEN_SOCKET_HPP

#include <boost/asio/ip/tcp.hpp>

namespace tool {

// `acceptor` is open and not yet bound.
void set_up_listen_socket(boost::asio::ip::tcp::acceptor &acceptor);

} // namespace tool

#endif
