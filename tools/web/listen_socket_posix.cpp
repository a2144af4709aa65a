#include "web/listen_socket.hpp"

#include <sys/socket.h>

namespace tool {

// SO_REUSEADDR only: a restarted monitor may listen again at once on a port
// whose last connections are in TIME_WAIT, but never beside a live listener.
void make_listen_socket_exclusive(socket_t sock)
{
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

} // namespace tool
