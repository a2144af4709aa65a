#include "web/listen_socket.hpp"

#include <winsock2.h>

namespace tool {

// SO_EXCLUSIVEADDRUSE: on Windows a plain listener can be taken over by
// another program binding the same port with SO_REUSEADDR; an exclusive
// one refuses that, and a second monitor on the port fails to bind.
void set_up_listen_socket(boost::asio::ip::tcp::acceptor &acceptor)
{
    BOOL yes = TRUE;
    setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char *>(&yes), sizeof yes);
}

} // namespace tool
