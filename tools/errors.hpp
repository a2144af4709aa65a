// How a command ends when it cannot do its work. main() turns each into one
// line on stderr and an exit status.
#ifndef ZORVANE_TOOLS_ERRORS_HPP
#define ZORVANE_TOOLS_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace tool {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The work failed (no device, unreadable input, a full disk): exit 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line asks for something the tool cannot do: exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whoever read the output has gone (monitor | head -1). Not an error: the
// command ends quietly, as if it had been stopped.
struct OutputClosed {};

#ifdef _WIN32
// Windows' own words for an error code (a GetLastError() value), without
// their closing full stop and line break, so they end a message of ours.
std::string windows_error(unsigned long code); // errors_windows.cpp
#endif

} // namespace tool

#endif
