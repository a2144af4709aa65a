#include "web/listen_socket.hpp"

namespace tool {

// Windows' SO_REUSEADDR would let another program take the port over:
// exclusive use is what a listener wants there. Accepted connections
// inherit the send timeout.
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
