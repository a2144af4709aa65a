// The blocking-write layer, the same on every system: the deadline a link
// must meet, the stop check between attempts, and the wait for written bytes
// to leave. Below it, each system only writes what it can and waits.
#include "serial/serial_port.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "clock.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

constexpr std::chrono::milliseconds WRITE_TIMEOUT{WRITE_TIMEOUT_MS};
// How long one wait for room lasts before the deadline and the stop flag are
// looked at again: within the shortest SBUS frame period (7 ms).
constexpr int WAIT_SLICE_MS = 5;
// The output queue is watched rather than drained in one call (tcdrain(),
// FlushFileBuffers()), which would have no timeout.
constexpr auto DRAIN_POLL = std::chrono::milliseconds(1);

} // namespace

bool SerialPort::write_all(const std::uint8_t *data, std::size_t size)
{
    const unsigned stops_before = stop_request_count();
    Timeout timeout(WRITE_TIMEOUT);
    while (size > 0) {
        if (stop_request_count() != stops_before)
            return false;
        const std::size_t n = write_some(data, size);
        if (n > 0) {
            data += n;
            size -= n;
            timeout.restart();
            continue;
        }
        if (timeout.expired())
            throw Failure(path_ + " took nothing for " + std::to_string(WRITE_TIMEOUT_MS / 1000) +
                          " s (is the other end reading?)");
        wait_writable(timeout.ms_left(WAIT_SLICE_MS));
    }
    const bool drained = drain(stops_before);
    if (!drained && stop_request_count() == stops_before)
        throw Failure(path_ + " sent nothing for " + std::to_string(WRITE_TIMEOUT_MS / 1000) +
                      " s (is the line held up?)");
    return drained;
}

bool SerialPort::drain(unsigned stops_before) const
{
    const Timeout timeout(WRITE_TIMEOUT);
    while (output_queued()) {
        if (timeout.expired() || stop_request_count() != stops_before)
            return false;
        std::this_thread::sleep_for(DRAIN_POLL);
    }
    return true;
}

} // namespace tool
