#include "terminal/terminal.hpp"

#include <cerrno>
#include <unistd.h>

namespace tool {

void prepare_streams() {}

bool output_was_closed() { return errno == EPIPE; }

bool out_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

} // namespace tool
