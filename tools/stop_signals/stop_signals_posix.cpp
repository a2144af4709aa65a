#include "stop_signals/stop_signals.hpp"

#include <csignal>
#include <initializer_list>
#include <poll.h>
#include <pthread.h>
#include <time.h>

namespace tool {

namespace {

volatile std::sig_atomic_t stop_count = 0;

void on_stop_signal(int) { stop_count = stop_count + 1; }

constexpr std::chrono::nanoseconds MAX_NAP = std::chrono::milliseconds(100);

} // namespace

void ignore_closed_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a waiting poll() returns at once
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

bool stop_requested() { return stop_count != 0; }

void keep_stop_signals_off_this_thread()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

unsigned stop_request_count() { return static_cast<unsigned>(stop_count); }

bool sleep_until(Clock::time_point when)
{
    // Short naps: a signal that lands between the check and poll() costs at
    // most one of them.
    while (!stop_requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now());
        if (left.count() <= 0)
            return true;
        const auto nap = left < MAX_NAP ? left : MAX_NAP;
        const timespec ts{0, static_cast<long>(nap.count())};
        ::ppoll(nullptr, 0, &ts, nullptr);
    }
    return false;
}

} // namespace tool
