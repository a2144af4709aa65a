#include "web/listen_socket.hpp"

namespace tool {

// Windows' SO_REUSEADDR would let another program take the port over;
// exclusive use is what a listener wants there.
void make_listen_socket_exclusive(socket_t sock)
{
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes),
               sizeof yes);
}

} // namespace tool
