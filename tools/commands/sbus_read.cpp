// zorvane sbus --read: the frames on an SBUS line, from a serial port at the
// bus's settings (100000 baud, 8E2), or from a capture, a pipe or a
// recording; and decode --sbus, the same for captures given as files.
//
// One thread: at the bus's rate (at most about 143 frames a second) the
// output keeps up with the port, and the live screen is redrawn between
// reads, which the port's timeout keeps at most POLL_INTERVAL apart.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <utility>

#include "clock.hpp"
#include "commands/commands.hpp"
#include "errors.hpp"
#include "formats/recording.hpp"
#include "formats/record_format.hpp"
#include "formats/sbus_frames.hpp"
#include "formats/sbus_lines.hpp"
#include "formats/sbus_screen.hpp"
#include "serial/serial_port.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/input.hpp"
#include "streams/output.hpp"
#include "terminal/terminal.hpp"

namespace tool {

namespace {

constexpr unsigned SBUS_BAUD = 100000;
constexpr std::size_t READ_SIZE = 65536;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr auto RATE_WINDOW = std::chrono::seconds(1);
constexpr std::size_t OUTPUT_PIECE = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string format(const char *spec, double x)
{
    char text[32];
    std::snprintf(text, sizeof text, spec, x);
    return text;
}

std::string count_text(unsigned long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::int64_t micros_since(Clock::time_point zero, Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t - zero).count();
}

// A run of the stream's reads: the frames the reader finds, printed or shown,
// with the period between frames where their times were measured.
class SbusSession {
public:
    SbusSession(const SbusReadOptions &options, std::string source, std::int64_t wall_start)
        : options_(options), source_(std::move(source)), format_(options.json  ? FrameFormat::json
                                                                 : options.csv ? FrameFormat::csv
                                                                               : FrameFormat::text),
          live_(!options.json && !options.csv && !options.lines && !options.in_decode &&
                out_is_terminal() && begin_screen(live_screen_begin(), live_screen_end())),
          clock_(options.time, wall_start)
    {
        if (!live_ && !options.in_decode)
            write_out(sbus_lines_header(format_));
    }

    ~SbusSession()
    {
        if (live_)
            end_screen();
    }

    SbusSession(const SbusSession &) = delete;
    SbusSession &operator=(const SbusSession &) = delete;

    // Bytes read: at `micros` after time zero when their arrival was
    // measured. False once --count is reached.
    bool feed(const std::uint8_t *data, std::size_t n, std::optional<std::int64_t> micros)
    {
        if (micros)
            clock_.read_at(*micros);
        timed_ = micros.has_value();
        reads_.push_back({reader_.bytes() + n, micros.value_or(0)});
        const bool go_on = reader_.feed(data, n, [this](const SbusFrame &f) { return frame(f); });
        forget_decided_reads();
        write_pending();
        return go_on;
    }

    // The line has been quiet for a poll: a frame waiting for the next start
    // byte is shown now. False once --count is reached.
    bool settle()
    {
        if (count_reached())
            return false;
        const bool go_on = reader_.settle([this](const SbusFrame &f) { return frame(f); });
        forget_decided_reads();
        write_pending();
        return go_on;
    }

    // The input has ended (a file, a pipe closed, a recording's last event).
    void finish_input()
    {
        if (!count_reached())
            reader_.finish([this](const SbusFrame &f) { return frame(f); });
        write_pending();
    }

    // Redraws the live screen when it is due (or `now_anyway`).
    void tick(bool now_anyway = false)
    {
        if (!live_)
            return;
        const auto now = Clock::now();
        if (!now_anyway && now - drawn_ < REDRAW_INTERVAL)
            return;
        drawn_ = now;
        if (now - rate_since_ >= RATE_WINDOW) {
            status_.frames_per_second = static_cast<double>(reader_.frames() - frames_at_rate_) /
                                        seconds(now - rate_since_);
            rate_since_ = now;
            frames_at_rate_ = reader_.frames();
            recent_shown_ = recent_;
            recent_ = PeriodStats{};
        }
        const ScreenSize size = screen_size();
        status_.columns = size.columns;
        status_.rows = size.rows;
        status_.source = source_;
        status_.frames = reader_.frames();
        status_.skipped = reader_.skipped();
        status_.frames_lost = reader_.frames_lost();
        status_.failsafes = reader_.failsafes();
        status_.period = recent_shown_.count() > 0 ? recent_shown_ : period_;
        status_.seconds_since_frame = seconds(now - last_frame_);
        if (screen_disturbed())
            write_out("\x1b[2J");
        write_out(sbus_screen(status_, latest_ ? &*latest_ : nullptr));
        flush_out();
    }

    void notice(const std::string &text)
    {
        status_.notice = text;
        if (!live_ && !text.empty())
            std::cerr << "zorvane: " << text << '\n';
    }

    // Reads whose bytes are all decided (in a frame shown, or skipped) time
    // no frame any more.
    void forget_decided_reads()
    {
        const unsigned long long decided = reader_.bytes() - reader_.held();
        while (reads_.size() > 1 && reads_.front().first <= decided)
            reads_.pop_front();
    }

    bool count_reached() const { return options_.count && reader_.frames() >= *options_.count; }

    // The screen given back, and the summary line on stderr; a Failure when
    // no frame was found.
    void finish(const std::string &no_frame)
    {
        write_pending();
        if (live_) {
            tick(true);
            end_screen();
            live_ = false;
            write_out("\n");
        }
        flush_out();
        if (reader_.frames() == 0)
            throw Failure(no_frame);
        std::cerr << summary() << '\n';
    }

    unsigned long long frames() const { return reader_.frames(); }
    unsigned long long bytes() const { return reader_.bytes(); }

private:
    bool frame(const SbusFrame &f)
    {
        last_frame_ = Clock::now();
        std::optional<std::string> time;
        if (timed_) {
            // A frame is timed by the read that brought its last byte, not
            // the later one whose start byte let it be shown.
            const unsigned long long end = reader_.frame_offset() + SBUS_FRAME_BYTES;
            while (reads_.size() > 1 && reads_.front().first < end)
                reads_.pop_front();
            const std::int64_t micros = reads_.front().second;
            time = clock_.time_at(micros);
            if (previous_micros_) {
                period_.add(micros - *previous_micros_);
                recent_.add(micros - *previous_micros_);
            }
            previous_micros_ = micros;
        }
        if (live_)
            latest_ = f;
        else
            append_sbus_line(out_, format_, {reader_.frames(), time, clock_.style(), 0}, f);
        if (out_.size() >= OUTPUT_PIECE)
            write_pending();
        return !count_reached();
    }

    void write_pending()
    {
        if (out_.empty())
            return;
        write_out(out_);
        out_.clear();
        flush_out();
    }

    std::string summary() const
    {
        std::string text = "sbus: " + count_text(reader_.frames(), "frame", "frames") + ", " +
                           count_text(reader_.skipped(), "byte", "bytes") + " skipped, " +
                           std::to_string(reader_.frames_lost()) + " with frame lost, " +
                           std::to_string(reader_.failsafes()) + " with failsafe, ";
        if (period_.count() == 0)
            return text + "period not measured";
        return text + "period " + format("%.2f", period_.mean_ms()) + " ms (jitter " +
               format("%.2f", period_.jitter_ms()) + " ms)";
    }

    const SbusReadOptions &options_;
    const std::string source_;
    const FrameFormat format_;
    bool live_;
    FrameClock clock_;
    SbusReader reader_;
    std::string out_;
    bool timed_ = false;
    // Each read still holding undecided bytes: the stream offset just past
    // it, and when it arrived.
    std::deque<std::pair<unsigned long long, std::int64_t>> reads_;
    std::optional<std::int64_t> previous_micros_;
    PeriodStats period_;
    // The live screen's own.
    std::optional<SbusFrame> latest_;
    SbusScreenStatus status_;
    PeriodStats recent_, recent_shown_;
    Clock::time_point drawn_{};
    Clock::time_point rate_since_ = Clock::now();
    Clock::time_point last_frame_ = Clock::now();
    unsigned long long frames_at_rate_ = 0;
};

Clock::time_point deadline_of(const SbusReadOptions &options, Clock::time_point start)
{
    if (!options.seconds)
        return Clock::time_point::max();
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(*options.seconds));
}

int wait_ms(Clock::time_point deadline)
{
    const auto left = std::min<Clock::duration>(POLL_INTERVAL, deadline - Clock::now());
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) +
           1;
}

// Reads the port until a stop, the deadline or --count; throws Failure when
// the port goes away.
void read_port_until_done(SerialPort &port, const SbusReadOptions &options, SbusSession &session,
                          std::optional<RecordingWriter> &recording, Clock::time_point zero,
                          Clock::time_point deadline)
{
    static std::uint8_t chunk[READ_SIZE];
    auto last_byte = zero;
    bool silence_told = false;
    while (!stop_requested() && Clock::now() < deadline) {
        const std::size_t n = port.read(chunk, sizeof chunk, wait_ms(deadline));
        const auto now = Clock::now();
        if (n > 0) {
            const std::int64_t micros = micros_since(zero, now);
            if (recording)
                recording->add(micros, Direction::rx, chunk, n);
            last_byte = now;
            if (silence_told)
                session.notice("");
            silence_told = false;
            if (!session.feed(chunk, n, micros))
                break;
        } else if (!session.settle()) {
            break;
        } else if (!silence_told && now - last_byte >= std::chrono::seconds(5)) {
            silence_told = true;
            session.notice("no data from " + options.port +
                           " for 5 s: is the receiver on, and the line inverted for the adapter?");
        }
        session.tick();
    }
}

int read_port(const SbusReadOptions &options)
{
    SerialPort port(options.port, LineSettings{SBUS_BAUD, Parity::even, 2});
    const auto zero = Clock::now();
    const std::int64_t wall_start = wall_clock_micros();
    std::optional<RecordingWriter> recording;
    if (!options.record.empty())
        recording.emplace(options.record, wall_start, "sbus");
    SbusSession session(options, options.port + "   100000 baud 8E2", wall_start);
    const auto deadline = deadline_of(options, zero);
    try {
        read_port_until_done(port, options, session, recording, zero, deadline);
    } catch (const Failure &) {
        // The port went away: every frame read before is still shown, with
        // the summary, before the reason.
        session.finish_input();
        if (recording)
            recording->close();
        try {
            session.finish("");
        } catch (const Failure &) {
        }
        throw;
    }
    // The port's stream ends here: a last frame that waited for the next
    // one's start byte is taken.
    session.finish_input();
    if (recording)
        recording->close();
    const double took = seconds(Clock::now() - zero);
    const std::string no_frame =
        session.bytes() == 0
            ? "no data from " + options.port + " in " + format("%.1f", took) +
                  " s: is the receiver on, and the line inverted for the adapter?"
            : std::to_string(session.bytes()) + " bytes received from " + options.port + " in " +
                  format("%.1f", took) + " s, no SBUS frame found: is it an SBUS line?";
    session.finish(no_frame);
    return 0;
}

// Waits for the input in slices, so a stop or the deadline is seen while a
// pipe or a terminal has nothing to say, showing a frame that waits on a
// quiet line. False when it is time to end.
bool wait_input(Input &in, SbusSession &session, Clock::time_point deadline)
{
    if (in.is_file())
        return !stop_requested() && Clock::now() < deadline;
    while (!in.wait(wait_ms(deadline)))
        if (stop_requested() || Clock::now() >= deadline || !session.settle())
            return false;
    return !stop_requested();
}

std::string no_frame_in(const Input &in, unsigned long long bytes)
{
    return in.name() + ": " + count_text(bytes, "byte", "bytes") +
           " read, no SBUS frame found (25 bytes from 0F to an end byte 00, 04, 14, 24 or 34)";
}

void read_recording(RecordingReader &recording, SbusSession &session, Clock::time_point deadline)
{
    RecordedEvent event;
    while (!stop_requested() && Clock::now() < deadline && recording.next(event)) {
        if (event.direction != Direction::rx)
            continue;
        if (!session.feed(event.bytes.data(), event.bytes.size(), event.micros))
            break;
    }
    session.finish_input();
}

void read_stream(Input &in, const std::string &start, SbusSession &session, Clock::time_point zero,
                 Clock::time_point deadline)
{
    // A file's bytes were all there before they were read: their reads say
    // nothing of when the frames were on the bus.
    const bool timed = !in.is_file();
    const auto when = [&]() -> std::optional<std::int64_t> {
        if (!timed)
            return std::nullopt;
        return micros_since(zero, Clock::now());
    };
    bool go_on = start.empty() || session.feed(reinterpret_cast<const std::uint8_t *>(start.data()),
                                               start.size(), when());
    static std::uint8_t block[READ_SIZE];
    while (go_on && wait_input(in, session, deadline)) {
        const std::size_t n = in.read(block, sizeof block);
        if (n == 0)
            break;
        go_on = session.feed(block, n, when());
        session.tick();
    }
    // The end of the input, a stop or the deadline: a last frame that waited
    // only for the next start byte is taken.
    session.finish_input();
}

int read_input(const std::string &path, const SbusReadOptions &options)
{
    const auto zero = Clock::now();
    Input in(path);
    if (in.is_stdin() && in.is_terminal())
        std::cerr << "zorvane: reading SBUS bytes from standard input, a terminal (Ctrl-C ends)\n";
    in.make_raw();
    const std::string start = in.is_terminal() ? "" : read_recording_start(in);
    std::optional<RecordingReader> recording;
    if (looks_like_recording(start))
        recording.emplace(in, start);
    if (recording && recording->link() != "sbus")
        throw Failure(in.name() + " is a recording of the device's link, not of an SBUS line: "
                                  "decode reads it");
    SbusSession session(options, in.name(),
                        recording ? recording->wall_start() : wall_clock_micros());
    const auto deadline = deadline_of(options, zero);
    if (recording)
        read_recording(*recording, session, deadline);
    else
        read_stream(in, start, session, zero, deadline);
    session.finish(no_frame_in(in, session.bytes()));
    return 0;
}

} // namespace

int run_sbus_read(const SbusReadOptions &options)
{
    install_stop_handlers();
    std::cerr.tie(nullptr); // a notice must not wait for a stalled output
    if (!options.port.empty())
        return read_port(options);
    return read_input(options.input, options);
}

int run_decode_sbus(const DecodeOptions &decode)
{
    install_stop_handlers();
    SbusReadOptions options;
    options.json = !decode.csv;
    options.csv = decode.csv;
    options.time = decode.time;
    options.in_decode = true;
    write_out(sbus_lines_header(options.csv ? FrameFormat::csv : FrameFormat::json));
    int status = 0;
    for (const std::string &path : decode.inputs) {
        try {
            read_input(path, options);
        } catch (const Failure &e) {
            // Each input is told of on its own, as decode does; the others
            // are still decoded.
            flush_out();
            std::cerr << "zorvane: " << e.what() << '\n';
            status = EXIT_FAILED;
        }
        if (stop_requested())
            break;
    }
    return status;
}

} // namespace tool
