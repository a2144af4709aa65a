/*
 * Writes to standard output through stdio's buffer and turns a failure into an exception:
 * OutputClosed when the pipe's reader has gone, Failure with the system's reason otherwise.
 */
#include "output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "errors.hpp"

namespace tool {

namespace {

[[noreturn]] void output_failed()
{
    if (errno == EPIPE)
        throw OutputClosed{};
    throw Failure(std::string("cannot write the output: ") + std::strerror(errno));
}

} // namespace

void write_out(const std::string &text)
{
    // Cleared so that output_failed() cannot take an earlier call's EPIPE for this one's.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        output_failed();
}

void flush_out()
{
    errno = 0;
    if (std::fflush(stdout) != 0)
        output_failed();
}

bool out_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

} // namespace tool
