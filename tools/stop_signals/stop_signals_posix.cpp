#include "stop_signals/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <poll.h>
#include <pthread.h>
#include <time.h>

namespace tool {

namespace {

// Counted by the handler, on the main thread; read by every thread.
std::atomic<unsigned> stop_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

void on_stop_signal(int) { ++stop_count; }

sigset_t stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    return stops;
}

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

bool stop_requested() { return stop_count.load() != 0; }

std::thread start_thread_without_stop_signals(std::function<void()> body)
{
    // A new thread starts with its creator's mask: blocked here, taken back
    // once it has started.
    const sigset_t stops = stop_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

unsigned stop_request_count() { return stop_count.load(); }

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
