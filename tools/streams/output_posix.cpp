#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.hpp"
#include "streams/output.hpp"

namespace tool {

namespace {

struct OutputKind {
    bool file = false;     // never keeps a write waiting
    bool terminal = false; // a terminal or other device, whose EIO means it has gone
};

OutputKind output_kind()
{
    static const OutputKind kind = [] {
        struct stat st {};
        OutputKind k;
        if (::fstat(STDOUT_FILENO, &st) == 0) {
            k.file = S_ISREG(st.st_mode);
            k.terminal = S_ISCHR(st.st_mode);
        }
        return k;
    }();
    return kind;
}

} // namespace

// A pipe that has room takes up to PIPE_BUF bytes whole, at once, so a write
// never waits with part of its bytes gone: what has left the process is
// always known. A file takes everything in one go.
std::size_t output_piece(std::size_t n)
{
    return output_kind().file || n < PIPE_BUF ? n : PIPE_BUF;
}

void wait_for_output_room()
{
    if (output_kind().file)
        return;
    pollfd fd{STDOUT_FILENO, POLLOUT, 0};
    // An error or a hang-up shows on the write that follows.
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
}

std::size_t write_some_out(const char *data, std::size_t n)
{
    const ssize_t done = ::write(STDOUT_FILENO, data, n);
    if (done >= 0)
        return static_cast<std::size_t>(done);
    // Cut short by a signal, or an output someone made non-blocking: nothing
    // was written, and the next try waits for room first.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    // A closed pipe; a terminal that has hung up (closed, or its window gone)
    // answers EIO, before the SIGHUP that says so may even have arrived.
    if (errno == EPIPE || (errno == EIO && output_kind().terminal))
        throw OutputClosed{};
    throw Failure(std::string("cannot write the output: ") + std::strerror(errno));
}

} // namespace tool
