#include "terminal/terminal.hpp"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <unistd.h>

namespace tool {

void prepare_streams() {}

bool output_was_closed() { return errno == EPIPE; }

bool out_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool terminal_is_utf8()
{
    // Only the character set is taken from the environment, and only for this
    // question: the tool's own text stays in the C locale.
    if (!std::setlocale(LC_CTYPE, ""))
        return false;
    const bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

} // namespace tool
