// Stop requests (Ctrl-C, SIGTERM, a closed terminal) set a flag instead of
// ending the process, so a command can finish cleanly: the monitor sends the
// stop command, sbus stops between frames.
#ifndef ZORVANE_TOOLS_STOP_SIGNALS_HPP
#define ZORVANE_TOOLS_STOP_SIGNALS_HPP

#include <functional>
#include <thread>

#include "clock.hpp"

namespace tool {

// A closed output pipe is then seen as a failed write (and ends a command
// quietly) instead of killing the process. Every command runs with this.
void ignore_closed_pipes();

// Catches SIGINT, SIGTERM and SIGHUP, for commands that stop cleanly.
void install_stop_handlers();

bool stop_requested();

// Starts a thread of the tool's own (an input reader, the monitor's writer)
// that never takes a stop signal: they are blocked before it starts, so none
// can land in it before it could block them itself. Stop signals then always
// reach the main thread, whose waits they cut short at once, and never cut
// into another thread's read or write. Where stop requests are not signals,
// a plain thread.
std::thread start_thread_without_stop_signals(std::function<void()> body);

// How many stop requests have arrived. A wait that began after one request
// (the monitor sending its stop command) is cut short only by the next.
unsigned stop_request_count();

// Sleeps until `when` or a stop request, whichever comes first. Returns
// false when a stop was requested.
bool sleep_until(Clock::time_point when);

} // namespace tool

#endif
