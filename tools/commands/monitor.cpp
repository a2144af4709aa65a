// zorvane monitor: the host side of an upload over a serial link.
//
// The port is read on the calling thread and never waits on the output: each
// decoded frame goes to a bounded queue that a thread of its own writes out
// (on a terminal, into the live screen that thread redraws). When the output
// falls so far behind that the queue is full, frames are dropped, counted and
// reported, and the run ends with a failure that says how many.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "commands/commands.hpp"
#include "formats/frame_lines.hpp"
#include "formats/frames.hpp"
#include "formats/record_format.hpp"
#include "formats/recording.hpp"
#include "formats/sparkline.hpp"
#include "formats/timestamps.hpp"
#include "serial/serial_port.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/output.hpp"
#include "terminal/terminal.hpp"
#include "web/web_page.hpp"
#include "web/web_view.hpp"

namespace tool {

namespace {

constexpr std::size_t READ_SIZE = 4096;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100); // a human rate
constexpr auto SILENCE_WARNING = std::chrono::seconds(5);
// Bytes still arriving this recently, with no frame for SILENCE_WARNING, are
// a link that carries something else (often a wrong baud rate).
constexpr auto STILL_ARRIVING = std::chrono::seconds(1);
constexpr auto OVERRUN_CHECK = std::chrono::seconds(1);
// Frames held for an output that has fallen behind: 4 s at 2,000 frames/s,
// under a megabyte.
constexpr std::size_t QUEUE_FRAMES = 8192;
// Frames the writer takes from the queue at a time, written before one flush.
constexpr std::size_t BATCH_FRAMES = 256;
// After a stop request, how long an output that takes nothing is waited for.
// The live view's trends: one step per redraw, the last 6 s.
constexpr std::size_t TREND_STEPS = 60;
constexpr auto OUTPUT_GRACE = std::chrono::seconds(2);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string format(const char *spec, double x)
{
    char text[32];
    std::snprintf(text, sizeof text, spec, x);
    return text;
}

std::string frames_text(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

std::string bytes_text(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

void warn(const std::string &text) { std::cerr << "zorvane: " << text << '\n'; }

// A frame as it is queued: its number and time, and its records (a record
// no frame has filled yet is shown as such).
struct Record {
    FrameStamp stamp;
    bool have_values, have_table;
    port_values values;
    port_table table;
};

FrameFormat format_of(const MonitorOptions &options)
{
    return options.json ? FrameFormat::json : options.csv ? FrameFormat::csv : FrameFormat::text;
}

// The session's time zero, and its recording when one was asked for: every
// read and write on the link, written as it happens (on the reading thread,
// so a crash or a pulled cable loses at most the last read).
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

// The output's side: a thread that writes each queued frame as a line, or
// redraws the live screen from the latest records. The port's reader hands
// it frames and never waits on it. The thread owns a share of it: a thread
// given up on at shutdown, still in its write, may wake while the monitor
// ends and must find everything it uses still there.
class Output : public std::enable_shared_from_this<Output> {
public:
    Output(const MonitorOptions &options, bool live, const LiveStatus &status)
        : format_(format_of(options)), live_(live), status_(status)
    {
    }

    // The last share goes with a thread that has ended, or with the writer
    // itself once it was given up on (it cannot wait for itself).
    ~Output()
    {
        if (!thread_.joinable())
            return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void start()
    {
        thread_ = start_thread_without_stop_signals([self = shared_from_this()] { self->run(); });
    }

    // A decoded frame: queued as a line, or noted for the live screen. False
    // when the queue is full and the frame is dropped.
    bool add(const FrameReader &reader, const FrameStamp &stamp, Clock::time_point now)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (live_) {
                changed_.note(latest_.values(), reader.values());
                changed_.note(latest_.table(), reader.table());
                latest_ = reader;
                last_frame_ = now;
                return true;
            }
            if (queue_.size() >= QUEUE_FRAMES) {
                ++dropped_;
                return false;
            }
            queue_.push_back(Record{stamp, reader.have_values(), reader.have_table(),
                                    reader.values(), reader.table()});
        }
        wake_.notify_one();
        return true;
    }

    void set_notice(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.notice = text;
    }

    // No more frames will come: the writer writes what it holds and ends.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all(); // the writer, and whoever waits for it to finish
    }

    // Waits until the writer has written everything and ended. Gives up
    // (false) when the output takes nothing for OUTPUT_GRACE once a stop has
    // been requested, or, when `hurried` (on the way out after an error),
    // whether or not one has.
    bool wait_written(bool hurried = false)
    {
        auto progress = output_bytes_written();
        auto since = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            wake_.wait_for(lock, POLL_INTERVAL);
            const auto now = Clock::now();
            if (output_bytes_written() != progress) {
                progress = output_bytes_written();
                since = now;
            } else if ((hurried || stop_requested()) && now - since >= OUTPUT_GRACE) {
                abandoned_ = true;
                return false;
            }
        }
        return true;
    }

    // Ends the writer: at once when it has written everything, after
    // OUTPUT_GRACE when its output takes nothing (it is then left in its
    // write, for the process to end without it, and writes nothing more).
    void end()
    {
        close();
        if (!thread_.joinable())
            return;
        if (!abandoned_ && wait_written(true)) {
            thread_.join();
        } else {
            thread_.detach();
            stop_output_for_good();
        }
    }

    bool failed() const { return failed_.load(); }

    // The writer's error (a full disk, a closed pipe), if it had one.
    void rethrow_failure()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_)
            std::rethrow_exception(failure_);
    }

    unsigned long long dropped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

    // Frames not written whole, once `taken` bytes of the output have gone
    // out: those queued, and those taken by the writer whose line ends past
    // what went out (still in the buffer, or in a write that never ended).
    unsigned long long unwritten(unsigned long long taken)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto gone = std::upper_bound(line_ends_.begin(), line_ends_.end(), taken);
        return queue_.size() + static_cast<unsigned long long>(line_ends_.end() - gone);
    }

private:
    void run()
    {
        try {
            if (live_)
                run_live();
            else
                run_lines();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = std::current_exception();
            failed_ = true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        wake_.notify_all();
    }

    void run_lines()
    {
        write_out(frame_lines_header(format_));
        std::vector<Record> batch;
        std::vector<unsigned long long> ends;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty())
                    return; // closed, and all written
                const std::size_t n = std::min(queue_.size(), BATCH_FRAMES);
                batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
                line_ends_.assign(n, NOT_YET); // in hand, not written
            }
            // Each line's end in the output, so that the frames not written
            // can be told from the bytes that went out.
            std::string lines;
            ends.clear();
            for (const auto &r : batch) {
                lines += frame_line(format_, r.stamp, r.have_values ? &r.values : nullptr,
                                    r.have_table ? &r.table : nullptr);
                ends.push_back(output_bytes_given() + lines.size());
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                line_ends_ = ends;
            }
            write_out(lines);
            flush_out();
        }
    }

    void run_live()
    {
        for (bool last = false; !last;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, REDRAW_INTERVAL, [this] { return closed_; });
                last = closed_;
            }
            redraw(Clock::now());
        }
    }

    void redraw(Clock::time_point now)
    {
        FrameReader shown;
        ChangedCells changed;
        LiveStatus status;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shown = latest_;
            changed = changed_;
            changed_.clear();
            status = status_;
            status.seconds_since_frame = seconds(now - last_frame_);
        }
        if (now - rate_since_ >= std::chrono::seconds(1)) {
            frames_per_second_ =
                static_cast<double>(shown.frames() - frames_at_rate_) / seconds(now - rate_since_);
            rate_since_ = now;
            frames_at_rate_ = shown.frames();
        }
        status.frames_per_second = frames_per_second_;
        const ScreenSize size = screen_size();
        status.columns = size.columns;
        status.rows = size.rows;
        trends_.sample(shown.have_values() ? std::optional<port_values>(shown.values())
                                           : std::nullopt);
        const std::size_t room =
            size.columns > 10 ? size.columns - 10 : 0; // "value k  " and a margin
        for (std::size_t k = 0; k < 7; ++k)
            status.trends[k] = trends_.line(k, utf8_, room);
        if (!screen_shown())
            return; // in the background: nothing drawn over the shell
        if (screen_disturbed())
            write_out("\x1b[2J"); // a new size, or back from a suspension: all of it again
        write_out(live_screen(status, shown, changed));
        flush_out();
    }

    const FrameFormat format_;
    const bool live_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Record> queue_;
    // Where the lines of the frames taken from the queue last end in the
    // output (as counted by output_bytes_given), in order; NOT_YET before
    // they are made.
    static constexpr unsigned long long NOT_YET = ~0ULL;
    std::vector<unsigned long long> line_ends_;
    unsigned long long dropped_ = 0;
    bool closed_ = false;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};

    // The live screen's records and status, kept by the reader.
    FrameReader latest_;
    ChangedCells changed_;
    LiveStatus status_;
    Clock::time_point last_frame_ = Clock::now();

    // The writer's own.
    Sparklines trends_{TREND_STEPS};
    const bool utf8_ = live_ && terminal_is_utf8();
    Clock::time_point rate_since_ = Clock::now();
    unsigned long long frames_at_rate_ = 0;
    double frames_per_second_ = 0;

    std::thread thread_;
};

LiveStatus initial_status(const MonitorOptions &options)
{
    LiveStatus status;
    status.port = options.port;
    status.baud = options.baud;
    return status;
}

class Monitor {
public:
    Monitor(const MonitorOptions &options, SerialPort &port, Session &session, WebView *web)
        : options_(options), port_(port), web_(web),
          live_(!options.json && !options.csv && !options.lines && out_is_terminal() &&
                begin_screen(live_screen_begin(), live_screen_end())),
          output_share_(std::make_shared<Output>(options, live_, initial_status(options))),
          output_(*output_share_), session_(session), clock_(options.time, session.wall_start())
    {
    }

    // Reads frames until the count, the deadline, a stop request or a failed
    // output.
    void run()
    {
        output_.start();
        const auto deadline = options_.seconds
                                  ? started_ + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*options_.seconds))
                                  : Clock::time_point::max();
        std::uint8_t chunk[READ_SIZE];
        while (!stop_requested() && !output_.failed()) {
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

    // Once the device has been told to stop: everything held written out, the
    // summary, and an honest exit status. Sets `output_stuck` when the output
    // took nothing after a stop request: the process must then end without
    // waiting on it again.
    int finish(bool &output_stuck)
    {
        const double took = seconds(Clock::now() - started_);
        output_.close();
        output_stuck = output_stuck_ = !output_.wait_written();
        if (output_stuck) {
            // Nothing is written after this: the count is the one the
            // output will have shown when the process has ended.
            const auto taken = stop_output_for_good();
            warn("stopped with " + frames_text(output_.unwritten(taken)) +
                 " not written: nothing was taking the output");
            if (output_.dropped() > 0) {
                warn(dropped_text());
                return EXIT_FAILED;
            }
            return 0;
        }
        output_.end();
        if (live_) {
            end_screen();
            write_out("\n");
        }
        output_.rethrow_failure();
        if (reader_.frames() == 0 && reader_.bytes() == 0)
            throw Failure("no data from " + options_.port + " in " + format("%.1f", took) +
                          " s: is the device on, and is the baud rate right?");
        if (reader_.frames() == 0)
            throw Failure(bytes_text(reader_.bytes()) + " received from " + options_.port + " in " +
                          format("%.1f", took) + " s, no frame decoded: is the baud rate right?");
        if (live_)
            write_out(frames_text(reader_.frames()) + " in " + format("%.1f", took) + " s (" +
                      format("%.1f", static_cast<double>(reader_.frames()) / took) +
                      " frames/s); the device was told to stop\n");
        flush_out();
        if (output_.dropped() > 0)
            throw Failure(dropped_text());
        return 0;
    }

    // On the way out after an error: the writer ends before the terminal is
    // given back, so no drawing comes after it.
    ~Monitor()
    {
        if (output_stuck_)
            return;
        output_.end();
        if (live_)
            end_screen();
    }

private:
    std::string dropped_text()
    {
        return std::to_string(output_.dropped()) + " of " + frames_text(reader_.frames()) +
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
        if (web_)
            web_->frame(stamp, reader_);
        output_.add(reader_, stamp, now);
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
        const auto dropped = output_.dropped();
        if (dropped > dropped_seen_ && !dropping_) {
            dropping_ = true;
            dropped_before_ = dropped_seen_;
            notify("the output is not keeping up: frames are being dropped");
        } else if (dropped == dropped_seen_ && dropping_) {
            dropping_ = false;
            notify(frames_text(dropped - dropped_before_) + " dropped while the output was behind");
        }
        dropped_seen_ = dropped;
        if (web_)
            web_->dropped(dropped);
    }

    // A warning: on stderr, or on the live screen's notice line (where an
    // empty text clears it).
    void notify(const std::string &text)
    {
        if (web_)
            web_->notice(text);
        if (live_)
            output_.set_notice(text);
        else if (!text.empty())
            warn(text);
    }

    const MonitorOptions &options_;
    SerialPort &port_;
    WebView *const web_; // null without --web
    const bool live_;
    // Shared with the writer thread, which may outlive the monitor.
    std::shared_ptr<Output> output_share_;
    Output &output_;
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
    bool output_stuck_ = false;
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
    // A warning must not wait for standard output to be flushed first: that
    // output may be the one that stalls.
    std::cerr.tie(nullptr);
    // Nothing carried from an earlier stream may hide this port's first frames.
    start_new_stream();
    bool output_stuck = false;
    int status = 0;
    // Listening before the port is opened: a taken web port stops the run
    // before the device is asked for anything.
    std::optional<WebView> web;
    if (options.web) {
        describe_live_page(options.port, options.baud, iso8601(wall_clock_micros()));
        web.emplace(*options.web);
    }
    {
        SerialPort port(options.port, LineSettings{options.baud, Parity::none, 1});
        Session session(options);
        Monitor monitor(options, port, session, web ? &*web : nullptr);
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
        status = monitor.finish(output_stuck);
    } // the port is given back as it was
    if (web)
        web->end();
    if (output_stuck) {
        // A thread is still waiting in a write nobody takes; ending normally
        // would wait on it again to flush standard output.
        std::fflush(stderr);
        end_process_now(status);
    }
    return status;
}

} // namespace tool
