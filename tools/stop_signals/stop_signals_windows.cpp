// Ctrl-C, Ctrl-Break and closing the console window arrive as console
// control events on a thread of their own.
#include "stop_signals/stop_signals.hpp"

#include <atomic>
#include <windows.h>
#include <timeapi.h>

namespace tool {

namespace {

std::atomic<unsigned> stop_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted by the console's own thread");

constexpr DWORD MAX_NAP_MS = 100;
// Windows ends the process when the handler of a close, logoff or shutdown
// event returns, and gives it about 5 s; this leaves the main thread time to
// send the stop command and exit first.
constexpr DWORD CLOSE_GRACE_MS = 4000;

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: ++stop_count; return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        ++stop_count;
        Sleep(CLOSE_GRACE_MS);
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

// A write to a closed pipe fails with an error on Windows; nothing to change.
void ignore_closed_pipes() {}

void install_stop_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_requested() { return stop_count.load() != 0; }

// Console control events arrive on a thread Windows starts for them.
std::thread start_thread_without_stop_signals(std::function<void()> body)
{
    return std::thread(std::move(body));
}

unsigned stop_request_count() { return stop_count.load(); }

bool sleep_until(Clock::time_point when)
{
    // Windows sleeps in ticks of 15.6 ms unless asked for 1 ms; SBUS frames
    // are 7 ms apart. Asked once, for the life of the process.
    static const bool fine_ticks = timeBeginPeriod(1) == TIMERR_NOERROR;
    (void)fine_ticks;
    while (!stop_requested()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
        if (left <= 0)
            return true;
        Sleep(static_cast<DWORD>(left) < MAX_NAP_MS ? static_cast<DWORD>(left) : MAX_NAP_MS);
    }
    return false;
}

} // namespace tool
