#include "web/listen_socket.hpp"

namespace tool {

// SO_REUSEADDR only: a restarted monitor may listen again at once on a port
// whose last connections are in TIME_WAIT, but never beside a live listener
// (SO_REUSEPORT would let a second one share it).
void set_up_listen_socket(boost::asio::ip::tcp::acceptor &acceptor)
{
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

} // namespace tool
