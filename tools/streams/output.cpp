#include "streams/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.hpp"
#include "terminal/terminal.hpp"

namespace tool {

namespace {

[[noreturn]] void output_failed()
{
    if (output_was_closed())
        throw OutputClosed{};
    throw Failure(std::string("cannot write the output: ") + std::strerror(errno));
}

// A signal that lands while a write waits for a slow reader (Ctrl-C, a
// resized terminal) interrupts the write; the rest is written again.
bool interrupted()
{
    if (errno != EINTR)
        return false;
    std::clearerr(stdout);
    return true;
}

} // namespace

void write_out(const std::string &text)
{
    const char *data = text.data();
    std::size_t left = text.size();
    for (;;) {
        errno = 0;
        const std::size_t n = std::fwrite(data, 1, left, stdout);
        data += n;
        left -= n;
        if (left == 0)
            return;
        if (!interrupted())
            output_failed();
    }
}

void flush_out()
{
    for (;;) {
        errno = 0;
        if (std::fflush(stdout) == 0)
            return;
        if (!interrupted())
            output_failed();
    }
}

} // namespace tool
