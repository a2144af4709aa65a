#include "web/listen_socket.hpp"

#include <winsock2.h>

namespace tool {

// SO_EXCLUSIVEADDRUSE: on Windows a plain listener can be taken over by
// another program binding the same port with SO_REUSEADDR; an exclusive
// one refuses that, and a second monitor on the port fails to bind.
// Accepted connections inherit the send timeout (in milliseconds here).
void set_up_listen_socket(socket_t sock)
{
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes),
               sizeof yes);
    DWORD timeout = SEND_TIMEOUT_SECONDS * 1000;
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout),
               sizeof timeout);
}

} // namespace tool
