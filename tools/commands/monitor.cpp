// zorvane monitor: the host side of an upload over a serial link.
//
// The port is read on the calling thread and never waits on an output: each
// decoded frame is handed to every output asked for (tools/outputs/), and
// each of them keeps it in memory of its own, bounded, for a thread of its
// own to write or send. An output that falls so far behind that it has no
// room drops frames, which are counted and reported, and the run ends with a
// failure that says how many. This file is the reading and the glue: when
// the device is asked, told to stop, and what the run's end says.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "clock.hpp"
#include "commands/commands.hpp"
#include "commands/monitor_outputs.hpp"
#include "formats/frames.hpp"
#include "formats/recording.hpp"
#include "formats/timestamps.hpp"
#include "outputs/words.hpp"
#include "serial/serial_port.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/output.hpp"
#include "terminal/terminal.hpp"

namespace tool {

namespace {

constexpr std::size_t READ_SIZE = 4096;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto SILENCE_WARNING = std::chrono::seconds(5);
// Bytes still arriving this recently, with no frame for SILENCE_WARNING, are
// a link that carries something else (often a wrong baud rate).
constexpr auto STILL_ARRIVING = std::chrono::seconds(1);
constexpr auto OVERRUN_CHECK = std::chrono::seconds(1);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string format(const char *spec, double x)
{
    char text[32];
    std::snprintf(text, sizeof text, spec, x);
    return text;
}

void warn(const std::string &text) { std::cerr << "zorvane: " << text << '\n'; }

// The session's time zero, and every read and write on the link given to
// the outputs as it happens (the recording writes it there and then).
class Session {
public:
    explicit Session(OutputList &outputs) : outputs_(outputs) {}

    std::int64_t micros(Clock::time_point t) const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(t - zero_).count();
    }
    std::int64_t wall_start() const { return wall_start_; }

    void log(Direction direction, const std::uint8_t *data, std::size_t n,
             Clock::time_point when = Clock::now())
    {
        for (auto &output : outputs_)
            output->link(direction, data, n, micros(when));
    }

private:
    OutputList &outputs_;
    const Clock::time_point zero_ = Clock::now();
    const std::int64_t wall_start_ = wall_clock_micros();
};

class Monitor {
public:
    Monitor(const MonitorOptions &options, SerialPort &port, Session &session, OutputList &outputs)
        : options_(options), port_(port), outputs_(outputs), session_(session),
          clock_(options.time, session.wall_start())
    {
    }

    // Reads frames until the count, the deadline, a stop request or a failed
    // output.
    void run()
    {
        for (auto &output : outputs_)
            output->start();
        const auto deadline = options_.seconds
                                  ? started_ + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*options_.seconds))
                                  : Clock::time_point::max();
        std::uint8_t chunk[READ_SIZE];
        while (!stop_requested() && !an_output_failed()) {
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
                on_bytes(arrived);
            }
            if (!reader_.feed(chunk, n, [this] { return on_frame(); }))
                break;
            keep_watch(Clock::now());
        }
    }

    // Once the device has been told to stop: everything held written out or
    // sent, the summary, and an honest exit status. Sets `output_stuck` when
    // an output took nothing after a stop request: the process must then end
    // without waiting on it again.
    int finish(bool &output_stuck)
    {
        const double took = seconds(Clock::now() - started_);
        for (auto &output : outputs_)
            output->close();
        Summary summary;
        output_stuck = false;
        for (auto &output : outputs_)
            if (!output->finish(summary))
                output_stuck = true;
        if (output_stuck) {
            for (const auto &line : summary.warnings)
                warn(line);
            if (dropped() > 0) {
                warn(dropped_text());
                return EXIT_FAILED;
            }
            return summary.failed ? EXIT_FAILED : 0;
        }
        if (reader_.frames() == 0 && reader_.bytes() == 0)
            throw Failure("no data from " + options_.port + " in " + format("%.1f", took) +
                          " s: is the device on, and is the baud rate right?");
        if (reader_.frames() == 0)
            throw Failure(bytes_text(reader_.bytes()) + " received from " + options_.port + " in " +
                          format("%.1f", took) + " s, no frame decoded: is the baud rate right?");
        const RunTotals totals{reader_.frames(), reader_.bytes(), took};
        for (auto &output : outputs_)
            output->summarize(totals, summary);
        flush_out();
        for (const auto &line : summary.warnings)
            warn(line);
        if (dropped() > 0)
            throw Failure(dropped_text());
        return summary.failed ? EXIT_FAILED : 0;
    }

private:
    bool an_output_failed() const
    {
        return std::any_of(outputs_.begin(), outputs_.end(),
                           [](const auto &output) { return output->failed(); });
    }

    // Frames the outputs had no room for, all of them together.
    unsigned long long dropped() const
    {
        unsigned long long frames = 0;
        for (const auto &output : outputs_)
            frames += output->dropped();
        return frames;
    }

    std::string dropped_text() const
    {
        return std::to_string(dropped()) + " of " + frames_text(reader_.frames()) +
               " dropped: the output did not keep up";
    }

    void on_bytes(Clock::time_point now)
    {
        last_byte_ = now;
        if (silence_warned_)
            notify("");
        silence_warned_ = false;
    }

    bool on_frame()
    {
        const auto now = Clock::now();
        last_frame_ = now;
        bytes_at_frame_ = reader_.bytes();
        if (no_frame_warned_)
            notify("");
        no_frame_warned_ = false;
        const FrameStamp stamp{reader_.frames(), clock_.frame_time(), clock_.style(),
                               reader_.bytes()};
        for (auto &output : outputs_)
            output->frame(stamp, reader_, now);
        return !(options_.count && reader_.frames() >= *options_.count);
    }

    // Between reads: silence, bytes that make no frame, overruns, and frames
    // the output could not take.
    void keep_watch(Clock::time_point now)
    {
        if (!silence_warned_ && now - last_byte_ >= SILENCE_WARNING) {
            silence_warned_ = true;
            notify("no data from " + options_.port + " for " + whole_seconds(now - last_byte_) +
                   " s: is the device on, and is the baud rate right?");
        }
        if (!no_frame_warned_ && now - last_frame_ >= SILENCE_WARNING &&
            now - last_byte_ < STILL_ARRIVING && reader_.bytes() > bytes_at_frame_) {
            no_frame_warned_ = true;
            notify(bytes_text(reader_.bytes() - bytes_at_frame_) + " received from " +
                   options_.port + " in the last " + whole_seconds(now - last_frame_) +
                   " s, no frame decoded: is the baud rate right?");
        }
        if (now - last_check_ >= OVERRUN_CHECK) {
            last_check_ = now;
            check_overruns();
            check_dropped();
        }
    }

    static std::string whole_seconds(Clock::duration d)
    {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }

    // What the driver lost, reported once per burst of losses.
    void check_overruns()
    {
        const auto overruns = port_.overruns();
        if (!overruns)
            return;
        if (overruns_so_far_ && overruns->count > *overruns_so_far_) {
            const auto more = overruns->count - *overruns_so_far_;
            notify(options_.port +
                   (overruns->in_bytes ? " lost " + bytes_text(more) + " to overruns"
                                       : " reported " + std::to_string(more) +
                                             (more == 1 ? " overrun" : " overruns")) +
                   ": frames may be missing or misread");
        }
        overruns_so_far_ = overruns->count;
    }

    // Frames the queue had no room for: said when the dropping begins, and how
    // many once it has stopped.
    void check_dropped()
    {
        const auto dropped = this->dropped();
        if (dropped > dropped_seen_ && !dropping_) {
            dropping_ = true;
            dropped_before_ = dropped_seen_;
            notify("the output is not keeping up: frames are being dropped");
        } else if (dropped == dropped_seen_ && dropping_) {
            dropping_ = false;
            notify(frames_text(dropped - dropped_before_) + " dropped while the output was behind");
        }
        dropped_seen_ = dropped;
        for (auto &output : outputs_)
            output->dropped_total(dropped);
    }

    // A warning: to every output, and on stderr unless one shows it in its
    // place (the live screen's notice line, where an empty text clears it).
    void notify(const std::string &text)
    {
        bool shown = false;
        for (auto &output : outputs_)
            shown = output->notice(text) || shown;
        if (!shown && !text.empty())
            warn(text);
    }

    const MonitorOptions &options_;
    SerialPort &port_;
    OutputList &outputs_;
    Session &session_;
    FrameClock clock_;
    FrameReader reader_;
    const Clock::time_point started_ = Clock::now();
    Clock::time_point last_byte_ = started_;
    Clock::time_point last_frame_ = started_;
    Clock::time_point last_check_{};
    unsigned long long bytes_at_frame_ = 0;
    bool silence_warned_ = false;
    bool no_frame_warned_ = false;
    std::optional<unsigned long> overruns_so_far_;
    unsigned long long dropped_seen_ = 0;
    unsigned long long dropped_before_ = 0;
    bool dropping_ = false;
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

// Outputs added to the list while this lives, ended in reverse order when it
// goes without keep().
class OutputsMadeHere {
public:
    explicit OutputsMadeHere(OutputList &outputs) : outputs_(outputs), before_(outputs.size()) {}
    ~OutputsMadeHere()
    {
        while (!kept_ && outputs_.size() > before_)
            outputs_.pop_back();
    }
    OutputsMadeHere(const OutputsMadeHere &) = delete;
    OutputsMadeHere &operator=(const OutputsMadeHere &) = delete;

    void keep() { kept_ = true; }

private:
    OutputList &outputs_;
    const std::size_t before_;
    bool kept_ = false;
};

} // namespace

int run_monitor(const MonitorOptions &options)
{
    install_stop_handlers();
    // A warning must not wait for standard output to be flushed first: that
    // output may be the one that stalls.
    std::cerr.tie(nullptr);
    // Nothing carried from an earlier stream may hide this port's first frames.
    start_new_stream();
    bool output_stuck = false;
    int status = 0;
    OutputList outputs;
    // Listening or connecting before the port is opened: a taken web port
    // stops the run before the device is asked for anything.
    add_outputs_before_port(options, outputs);
    {
        SerialPort port(options.port, LineSettings{options.baud, Parity::none, 1});
        // On an error, those made from here on end before the port is
        // given back, the writer on standard output and the screen first.
        OutputsMadeHere made_here(outputs);
        Session session(outputs);
        add_outputs_after_port(options, session.wall_start(), outputs);
        Monitor monitor(options, port, session, outputs);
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
        status = monitor.finish(output_stuck);
        made_here.keep();
    } // the port is given back as it was
    for (auto &output : outputs)
        output->end();
    if (output_stuck) {
        // A thread is still waiting in a write nobody takes; ending normally
        // would wait on it again to flush standard output.
        std::fflush(stderr);
        end_process_now(status);
    }
    return status;
}

} // namespace tool
