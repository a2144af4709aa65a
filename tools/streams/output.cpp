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

} // namespace

void write_out(const std::string &text)
{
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

} // namespace tool
