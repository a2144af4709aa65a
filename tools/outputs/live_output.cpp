// The reading thread only notes the latest records and what changed; the
// writer redraws from them every REDRAW_INTERVAL, so a frame rate far above
// what anyone can read costs the screen nothing, and nothing is dropped.
#include "outputs/live_output.hpp"

#include <cstdio>

#include "formats/frames.hpp"
#include "formats/record_format.hpp"
#include "formats/sparkline.hpp"
#include "outputs/stdout_output.hpp"
#include "outputs/words.hpp"
#include "streams/output.hpp"
#include "terminal/terminal.hpp"

namespace tool {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100); // a human rate
// The live view's trends: one step per redraw, the last 6 s.
constexpr std::size_t TREND_STEPS = 60;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string format(const char *spec, double x)
{
    char text[32];
    std::snprintf(text, sizeof text, spec, x);
    return text;
}

class LiveWriter : public StdoutWriter {
public:
    explicit LiveWriter(const LiveStatus &status) : status_(status) {}

    void add(const FrameReader &reader, Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.note(latest_.values(), reader.values());
        changed_.note(latest_.table(), reader.table());
        latest_ = reader;
        last_frame_ = now;
    }

    void set_notice(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.notice = text;
    }

private:
    void write_all() override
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

    // Kept by the reader.
    FrameReader latest_;
    ChangedCells changed_;
    LiveStatus status_;
    Clock::time_point last_frame_ = Clock::now();

    // The writer's own.
    Sparklines trends_{TREND_STEPS};
    const bool utf8_ = terminal_is_utf8();
    Clock::time_point rate_since_ = Clock::now();
    unsigned long long frames_at_rate_ = 0;
    double frames_per_second_ = 0;
};

class LiveOutput : public StdoutOutput {
public:
    explicit LiveOutput(const std::shared_ptr<LiveWriter> &writer)
        : StdoutOutput(writer, true), writer_(*writer)
    {
    }

    void frame(const FrameStamp &, const FrameReader &frames, Clock::time_point now) override
    {
        writer_.add(frames, now);
    }

    // Warnings go on the screen's notice line, where stderr would tear it.
    bool notice(const std::string &text) override
    {
        writer_.set_notice(text);
        return true;
    }

    void summarize(const RunTotals &totals, Summary &) override
    {
        write_out(frames_text(totals.frames) + " in " + format("%.1f", totals.seconds) + " s (" +
                  format("%.1f", static_cast<double>(totals.frames) / totals.seconds) +
                  " frames/s); the device was told to stop\n");
    }

private:
    LiveWriter &writer_; // kept alive by the share StdoutOutput holds
};

} // namespace

std::unique_ptr<FrameOutput> make_live_output(const std::string &port, unsigned baud)
{
    if (!begin_screen(live_screen_begin(), live_screen_end()))
        return nullptr;
    LiveStatus status;
    status.port = port;
    status.baud = baud;
    return std::make_unique<LiveOutput>(std::make_shared<LiveWriter>(status));
}

} // namespace tool
