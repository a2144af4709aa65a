// zorvane monitor: the host side of an upload over a serial link.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "formats/frames.hpp"
#include "formats/frame_lines.hpp"
#include "formats/recording.hpp"
#include "formats/sparkline.hpp"
#include "clock.hpp"
#include "commands/commands.hpp"
#include "streams/output.hpp"
#include "formats/record_format.hpp"
#include "serial/serial_port.hpp"
#include "stop_signals/stop_signals.hpp"
#include "terminal/terminal.hpp"

namespace tool {

namespace {

constexpr std::size_t READ_SIZE = 4096;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100); // a human rate
constexpr auto SILENCE_WARNING = std::chrono::seconds(5);
constexpr auto OVERRUN_CHECK = std::chrono::seconds(1);
constexpr std::size_t TREND_STEPS = 60; // one per redraw: the last 6 s

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void warn(const std::string &text) { std::cerr << "zorvane: " << text << '\n'; }

// The session's time zero, and its recording when one was asked for: every
// read and write on the link, logged as it happens.
class Session {
public:
    explicit Session(const MonitorOptions &options)
    {
        if (!options.record.empty())
            recording_.emplace(options.record, wall_start_);
    }

    std::int64_t micros(Clock::time_point t) const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(t - zero_).count();
    }
    std::int64_t wall_start() const { return wall_start_; }

    void log(Direction direction, const std::uint8_t *data, std::size_t n,
             Clock::time_point when = Clock::now())
    {
        if (recording_ && n > 0)
            recording_->add(micros(when), direction, data, n);
    }

    void close()
    {
        if (recording_)
            recording_->close();
    }

private:
    const Clock::time_point zero_ = Clock::now();
    const std::int64_t wall_start_ = wall_clock_micros();
    std::optional<RecordingWriter> recording_;
};

FrameFormat format_of(const MonitorOptions &options)
{
    return options.json ? FrameFormat::json : options.csv ? FrameFormat::csv : FrameFormat::text;
}

class Monitor {
public:
    Monitor(const MonitorOptions &options, SerialPort &port, Session &session)
        : options_(options), port_(port),
          live_(!options.json && !options.csv && !options.lines && out_is_terminal()),
          session_(session), clock_(options.time, session.wall_start())
    {
        status_.port = options.port;
        status_.baud = options.baud;
    }

    ~Monitor()
    {
        if (live_) {
            std::fputs(live_screen_end().c_str(), stdout);
            std::fflush(stdout);
        }
    }

    // Reads and shows frames until the count, the deadline or a stop request.
    void run()
    {
        if (live_)
            write_out(live_screen_begin());
        else
            write_out(frame_lines_header(format_of(options_)));
        const auto deadline = options_.seconds
                                  ? started_ + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*options_.seconds))
                                  : Clock::time_point::max();
        std::uint8_t chunk[READ_SIZE];
        while (!stop_requested()) {
            const auto now = Clock::now();
            if (now >= deadline)
                break;
            const auto wait = std::min<Clock::duration>(POLL_INTERVAL, deadline - now);
            const auto wait_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
            const std::size_t n = port_.read(chunk, sizeof chunk, static_cast<int>(wait_ms) + 1);
            if (n > 0) {
                const auto arrived = Clock::now();
                session_.log(Direction::rx, chunk, n, arrived);
                clock_.read_at(session_.micros(arrived));
            }
            const bool more = reader_.feed(chunk, n, [this] { return on_frame(); });
            if (!live_ && n > 0)
                flush_out();
            if (!more)
                break;
            keep_watch(Clock::now());
        }
        if (live_)
            redraw(Clock::now());
    }

    // After the stop command: the summary, and an honest exit status.
    int finish()
    {
        const double took = seconds(Clock::now() - started_);
        if (reader_.frames() == 0)
            throw Failure("no data from " + options_.port + " in " + format("%.1f", took) +
                          " s: is the device on, and is the baud rate right?");
        if (live_)
            write_out("\n" + std::to_string(reader_.frames()) + " frames in " +
                      format("%.1f", took) + " s (" +
                      format("%.1f", static_cast<double>(reader_.frames()) / took) +
                      " frames/s); the device was told to stop\n");
        flush_out();
        return 0;
    }

private:
    static std::string format(const char *spec, double x)
    {
        char text[32];
        std::snprintf(text, sizeof text, spec, x);
        return text;
    }

    bool on_frame()
    {
        last_frame_ = Clock::now();
        if (silence_warned_ && live_)
            status_.notice.clear();
        silence_warned_ = false;
        if (live_) {
            changed_.note(previous_values_, reader_.values());
            changed_.note(previous_table_, reader_.table());
            previous_values_ = reader_.values();
            previous_table_ = reader_.table();
        } else {
            write_out(frame_line(format_of(options_),
                                 {reader_.frames(), clock_.frame_time(), clock_.style()}, reader_));
        }
        return !(options_.count && reader_.frames() >= *options_.count);
    }

    // Between reads: the silence warning, overruns, and the live screen.
    void keep_watch(Clock::time_point now)
    {
        if (!silence_warned_ && now - last_frame_ >= SILENCE_WARNING) {
            silence_warned_ = true;
            notify(
                "no data from " + options_.port + " for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(now - last_frame_).count()) +
                " s: is the device on, and is the baud rate right?");
        }
        if (now - last_overrun_check_ >= OVERRUN_CHECK) {
            last_overrun_check_ = now;
            check_overruns();
        }
        if (live_ && now - last_redraw_ >= REDRAW_INTERVAL)
            redraw(now);
    }

    // The driver's overrun count, reported once per burst of losses.
    void check_overruns()
    {
        const auto lost = port_.lost_bytes();
        if (!lost)
            return;
        if (lost_so_far_ && *lost > *lost_so_far_)
            notify(options_.port + " lost " + std::to_string(*lost - *lost_so_far_) +
                   " bytes to overruns: frames may be missing or misread");
        lost_so_far_ = lost;
    }

    void notify(const std::string &text)
    {
        if (live_)
            status_.notice = text;
        else
            warn(text);
    }

    void redraw(Clock::time_point now)
    {
        if (now - rate_since_ >= std::chrono::seconds(1)) {
            status_.frames_per_second = static_cast<double>(reader_.frames() - frames_at_rate_) /
                                        seconds(now - rate_since_);
            rate_since_ = now;
            frames_at_rate_ = reader_.frames();
        }
        status_.seconds_since_frame = seconds(now - last_frame_);
        trends_.sample(reader_.have_values() ? std::optional<port_values>(reader_.values())
                                             : std::nullopt);
        for (std::size_t k = 0; k < 7; ++k)
            status_.trends[k] = trends_.line(k, utf8_);
        write_out(live_screen(status_, reader_, changed_));
        flush_out();
        changed_.clear();
        last_redraw_ = now;
    }

    const MonitorOptions &options_;
    SerialPort &port_;
    const bool live_;
    Session &session_;
    FrameClock clock_;
    FrameReader reader_;
    const Clock::time_point started_ = Clock::now();
    Clock::time_point last_frame_ = started_;
    Clock::time_point last_redraw_{};
    Clock::time_point last_overrun_check_{};
    Clock::time_point rate_since_ = started_;
    unsigned long long frames_at_rate_ = 0;
    bool silence_warned_ = false;
    std::optional<unsigned long> lost_so_far_;
    LiveStatus status_;
    ChangedCells changed_;
    Sparklines trends_{TREND_STEPS};
    const bool utf8_ = live_ && terminal_is_utf8();
    port_values previous_values_{};
    port_table previous_table_{};
};

// The stop command goes out on every way out, errors included; when the port
// itself has failed there is nobody left to tell.
void send_stop(SerialPort &port, Session &session, bool quietly)
{
    std::uint8_t command[5];
    stop_upload_port_data(command);
    const auto when = Clock::now();
    try {
        port.write_all(command, sizeof command);
        session.log(Direction::tx, command, sizeof command, when);
    } catch (const Failure &) {
        if (!quietly)
            throw;
    }
}

} // namespace

int run_monitor(const MonitorOptions &options)
{
    install_stop_handlers();
    SerialPort port(options.port, LineSettings{options.baud, Parity::none, 1});
    Session session(options);
    Monitor monitor(options, port, session);
    std::uint8_t command[7];
    request_upload_port_data(command, options.param1, options.param2);
    try {
        session.log(Direction::tx, command, sizeof command);
        if (port.write_all(command, sizeof command))
            monitor.run();
    } catch (...) {
        send_stop(port, session, true);
        throw;
    }
    send_stop(port, session, false);
    session.close();
    return monitor.finish();
}

} // namespace tool
