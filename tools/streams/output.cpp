#include "streams/output.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "errors.hpp"

namespace tool {

namespace {

// Written out when this much is gathered: large writes, few system calls.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;
// How long stop_output_for_good waits for a write under way.
constexpr auto WRITE_UNDER_WAY = std::chrono::milliseconds(200);

static_assert(std::atomic<unsigned long long>::is_always_lock_free,
              "the written count is read while another thread writes");
static_assert(std::atomic<bool>::is_always_lock_free,
              "stopped is read while another thread writes");

// Never freed: a writer thread left in its write when the process ends may
// still hold on to it while the exit runs.
struct Stdout {
    std::string pending;
    std::atomic<unsigned long long> given{0};
    std::atomic<unsigned long long> written{0};
    // Held around each system write and by stop_output_for_good, so the
    // count it returns is never followed by another write.
    std::timed_mutex gate;
    std::atomic<bool> stopped{false};
};

Stdout &out()
{
    static Stdout *const state = new Stdout;
    return *state;
}

void write_all(const char *data, std::size_t n)
{
    Stdout &s = out();
    while (n > 0) {
        const std::size_t piece = output_piece(n);
        wait_for_output_room();
        // Stopped for good: the output is as gone as a closed pipe. Asked
        // before the gate too, which the stopping thread keeps.
        if (s.stopped)
            throw OutputClosed{};
        std::lock_guard<std::timed_mutex> lock(s.gate);
        if (s.stopped)
            throw OutputClosed{};
        const std::size_t done = write_some_out(data, piece);
        s.written += done;
        data += done;
        n -= done;
    }
}

void write_pending()
{
    std::string &pending = out().pending;
    // Emptied first: after a failed write the rest is not tried again.
    std::string text;
    text.swap(pending);
    write_all(text.data(), text.size());
}

} // namespace

void write_out(const std::string &text)
{
    Stdout &s = out();
    s.given += text.size();
    if (s.pending.size() + text.size() < BUFFER_SIZE) {
        s.pending += text;
        return;
    }
    write_pending();
    if (text.size() < BUFFER_SIZE)
        s.pending = text;
    else
        write_all(text.data(), text.size()); // large pieces go out as they are
}

void flush_out()
{
    if (!out().pending.empty())
        write_pending();
}

unsigned long long output_bytes_given() { return out().given.load(); }

unsigned long long output_bytes_written() { return out().written.load(); }

unsigned long long stop_output_for_good()
{
    Stdout &s = out();
    s.stopped = true;
    // Kept, never released: the process is about to end. Not had when a
    // write stays under way; the count is then as far as it has got.
    (void)s.gate.try_lock_for(WRITE_UNDER_WAY);
    return s.written.load();
}

} // namespace tool
