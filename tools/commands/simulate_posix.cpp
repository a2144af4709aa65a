// zorvane simulate --pty: the device side, on a pseudo-terminal. Waits for an
// upload request, streams port-data frames until the stop command, and waits
// for the next request.
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <random>
#include <time.h>
#include <unistd.h>

#include "clock.hpp"
#include "commands/commands.hpp"
#include "formats/host_commands.hpp"
#include "formats/port_frames.hpp"
#include "zorvane.h"
#include "streams/output.hpp"
#include "serial/serial_port.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

constexpr std::uint8_t HEAD = 0xFA;
constexpr std::uint8_t REQUEST = 0xE5, STOP = 0xE4, PORT_DATA = 0xA5;

// Values that move over time: seven slow waves, and a table that counts.
// Numbered, the last value is the frame's number in its upload instead, so a
// host can prove it lost nothing. The protocol has no checksum: a 0xFA inside
// a payload can start a false frame that hides real ones. So numbered frames
// carry 0xFA only in the counter (where what follows it can never make a
// length that fits) and no line noise follows them: any frame lost is lost
// by the host.
Bytes port_data_frame(unsigned long n, double t, bool numbered)
{
    const auto safe = [numbered](unsigned w) {
        if (numbered && (w & 0xFF) == HEAD)
            ++w;
        if (numbered && (w >> 8) == HEAD)
            w += 0x100;
        return w & 0xFFFF;
    };
    const bool with_table = n % 10 == 9;
    Bytes payload{static_cast<std::uint8_t>(with_table ? 2 : 0)};
    for (unsigned k = 0; k < 6; ++k)
        put_word(payload, safe(static_cast<unsigned>(2048 + 2000 * std::sin(t * (k + 1) * 0.5))));
    put_word(payload, numbered ? static_cast<unsigned>(n & 0xFFFF)
                               : static_cast<unsigned>(2048 + 2000 * std::sin(t * 3.5)));
    if (with_table)
        for (unsigned k = 0; k < 32; ++k)
            put_word(payload, safe(static_cast<unsigned>((n * 32 + k) & 0xFFFF)));
    return device_frame(PORT_DATA, payload);
}

struct Pty {
    int master = -1;
    std::string slave_path;
    std::unique_ptr<SerialPort> keeper; // holds the slave open and raw
};

Pty open_pty()
{
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0)
        throw Failure(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    const char *name = ::ptsname(pty.master);
    if (!name)
        throw Failure(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
    pty.slave_path = name;
    // Keeping a raw slave open ourselves means the terminal survives hosts
    // that come and go, and never echoes what a host sends.
    pty.keeper = std::make_unique<SerialPort>(pty.slave_path, LineSettings{}, Access::shared);
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    return pty;
}

// Frames wait here while the terminal is full, as in a device's transmit
// buffer: a host that pauses for a moment loses nothing. One that stops
// reading for good loses the frames past this much.
constexpr std::size_t MAX_PENDING = 1 << 20;

class Transmitter {
public:
    explicit Transmitter(int fd) : fd_(fd) {}

    // Queues a frame (or drops it, counted, when the queue is full).
    void queue(const Bytes &bytes)
    {
        if (pending_.size() + bytes.size() > MAX_PENDING)
            ++dropped_;
        else
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        flush();
    }

    // Writes what the terminal takes now.
    void flush()
    {
        while (!pending_.empty()) {
            const ssize_t n = ::write(fd_, pending_.data(), pending_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            pending_.erase(pending_.begin(), pending_.begin() + n);
        }
    }

    bool waiting() const { return !pending_.empty(); }

    // A stopped upload sends nothing more, queued or not. Returns the frames
    // dropped during it.
    unsigned long stop()
    {
        pending_.clear();
        const unsigned long dropped = dropped_;
        dropped_ = 0;
        return dropped;
    }

private:
    int fd_;
    Bytes pending_;
    unsigned long dropped_ = 0;
};

std::string frames_text(unsigned long n)
{
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// How long to wait for the host: until the next frame is due while
// streaming (to the nanosecond: at 2000 Hz a frame is due every 0.5 ms, and
// a wait rounded down to whole milliseconds would spin), a while otherwise.
timespec wait_for_host(bool streaming, Clock::time_point next_frame)
{
    constexpr std::chrono::nanoseconds IDLE = std::chrono::milliseconds(200);
    auto left = streaming ? next_frame - Clock::now() : Clock::duration(IDLE);
    if (left < Clock::duration::zero())
        left = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

std::string simulate_unavailable() { return {}; }

int run_simulate(const SimulateOptions &options)
{
    install_stop_handlers();
    Pty pty = open_pty();
    write_out(pty.slave_path + "\n");
    flush_out();

    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.rate_hz));
    const auto start = Clock::now();
    std::mt19937 rng(2026);
    HostCommands reader;
    bool streaming = false;
    unsigned long sent = 0;
    auto next_frame = Clock::now();
    std::uint8_t in[256];
    Transmitter transmitter(pty.master);

    while (!stop_requested()) {
        const timespec wait = wait_for_host(streaming, next_frame);
        pollfd p{pty.master, static_cast<short>(POLLIN | (transmitter.waiting() ? POLLOUT : 0)), 0};
        if (::ppoll(&p, 1, &wait, nullptr) > 0 && (p.revents & POLLOUT))
            transmitter.flush();
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(pty.master, in, sizeof in);
            if (n > 0) {
                for (const std::uint8_t command : reader.take(in, static_cast<std::size_t>(n))) {
                    if (command == REQUEST && !streaming) {
                        std::cerr << "simulate: upload requested\n";
                        streaming = true;
                        sent = 0;
                        next_frame = Clock::now();
                    } else if (command == STOP && streaming) {
                        const unsigned long dropped = transmitter.stop();
                        std::cerr << "simulate: upload stopped after " << frames_text(sent);
                        if (dropped > 0)
                            std::cerr << " (" << frames_text(dropped)
                                      << " dropped: the host was not reading)";
                        std::cerr << "\n";
                        streaming = false;
                    }
                }
            }
        }
        if (streaming && Clock::now() >= next_frame) {
            const double t = std::chrono::duration<double>(Clock::now() - start).count();
            Bytes out = port_data_frame(sent++, t, options.numbered);
            if (!options.numbered && rng() % 8 == 0) // a little line noise between frames
                for (unsigned k = rng() % 3 + 1; k > 0; --k)
                    out.push_back(static_cast<std::uint8_t>("\x00\x11\x5F\x7E"[rng() % 4]));
            transmitter.queue(out);
            next_frame += period;
        }
    }
    ::close(pty.master);
    return 0;
}

} // namespace tool
