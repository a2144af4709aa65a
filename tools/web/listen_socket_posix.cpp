#include "web/listen_socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace tool {

// SO_REUSEADDR only: a restarted monitor may listen again at once on a port
// whose last connections are in TIME_WAIT, but never beside a live listener.
// Accepted connections inherit the send timeout.
void set_up_listen_socket(socket_t sock)
{
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    timeval timeout{SEND_TIMEOUT_SECONDS, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

} // namespace tool
