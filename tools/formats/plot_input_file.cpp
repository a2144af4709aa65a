// read_plot_input: the input's kind told from its start, then read frame by
// frame, so a long session is never held whole.
#include "errors.hpp"
#include "formats/frames.hpp"
#include "formats/plot_input.hpp"
#include "formats/recording.hpp"
#include "streams/input.hpp"

namespace tool {

namespace {

// One FrameReader serves the whole recording, so its count and its records carry over from event
// to event. The frame number is that count, not something read from the events: while it grows by
// one per callback, GapFinder::add sees no jump and the gaps come from time alone.
void read_recording(Input &in, std::string start,
                    const std::function<void(const PlotFrame &)> &take)
{
    RecordingReader recording(in, std::move(start));
    FrameReader frames;
    RecordedEvent event;
    PlotFrame frame;
    while (recording.next(event)) {
        // Bytes going the other way must not be mixed into the stream the frames are decoded from.
        if (event.direction != Direction::rx)
            continue;
        frames.feed(event.bytes.data(), event.bytes.size(), [&] {
            frame.number = frames.frames();
            // Frames completed by one event share its time, hence the zero spacings that
            // GapFinder::finish skips.
            frame.seconds = static_cast<double>(event.micros) / 1e6;
            frame.have_values = frames.have_values();
            frame.have_table = frames.have_table();
            std::copy(std::begin(frames.values().words), std::end(frames.values().words),
                      frame.values.begin());
            std::copy(std::begin(frames.table().words), std::end(frames.table().words),
                      frame.table.begin());
            take(frame);
            return true;
        });
    }
}

[[noreturn]] void not_plot_input(const Input &in)
{
    throw Failure(in.name() + " is neither a recording nor JSON lines: plot reads a recording "
                              "(monitor --record) or JSON lines (monitor --json, decode)");
}

// Returns whether the lines carried times.
bool read_json_lines(Input &in, std::string start,
                     const std::function<void(const PlotFrame &)> &take)
{
    StartedLines lines(in, std::move(start));
    JsonFrameLines reader;
    PlotFrame frame;
    // True once a frame was accepted. Before that, a failure means the input is of another kind;
    // after it, the fault lies in a particular line.
    bool any = false;
    unsigned long number = 0;
    std::string line;
    for (;;) {
        try {
            if (!lines.next(line))
                break;
        } catch (const Failure &) {
            if (!any) // a binary file: no line in sight
                not_plot_input(in);
            throw;
        }
        // Counted before the line is read, so empty lines count too, both in error messages and as
        // positions on an untimed axis.
        ++number;
        try {
            if (!reader.read(line, number, frame))
                continue;
        } catch (const NotFrameLine &e) {
            // NotFrameLine derives from std::invalid_argument, so its handler has to stand before
            // the general one to be reached.
            if (!any)
                not_plot_input(in);
            throw Failure(in.name() + " line " + std::to_string(number) +
                          " is not a frame's JSON line: " + e.what());
        } catch (const std::invalid_argument &e) {
            throw Failure(in.name() + " line " + std::to_string(number) +
                          " is not a frame's JSON line: " + e.what());
        }
        any = true;
        take(frame);
    }
    return reader.timed();
}

} // namespace

std::string read_plot_start(Input &in)
{
    constexpr std::size_t MOST = 1 << 16;
    std::string start;
    std::uint8_t byte;
    // Reading byte by byte stops exactly after the newline, so the rest of the input is still
    // there for the next reader.
    while (start.size() < MOST && (start.empty() || start.back() != '\n') && in.read(&byte, 1))
        start += static_cast<char>(byte);
    return start;
}

PlotInput read_plot_input(Input &in, const std::function<void(const PlotFrame &)> &on_frame)
{
    // The bytes taken to tell the kind are gone from `in`, so they are passed along as `start`.
    return read_plot_input(in, read_recording_start(in), on_frame);
}

PlotInput read_plot_input(Input &in, std::string start,
                          const std::function<void(const PlotFrame &)> &on_frame)
{
    PlotInput result;
    GapFinder gaps;
    const auto take = [&](const PlotFrame &frame) {
        gaps.add(frame);
        ++result.frames;
        on_frame(frame);
    };
    if (looks_like_recording(start))
        read_recording(in, std::move(start), take);
    else
        result.timed = read_json_lines(in, std::move(start), take);
    // Must follow the reading: JSON lines settle `timed` only then, while a recording keeps the
    // default of true.
    result.gaps = gaps.finish(result.timed);
    return result;
}

bool StartedLines::next(std::string &line)
{
    const std::size_t newline = start_.find('\n');
    if (newline != std::string::npos) {
        line = start_.substr(0, newline);
        start_.erase(0, newline + 1);
        return true;
    }
    std::string rest;
    const bool got = in_.read_line(rest);
    // What is left of `start` is the head of a line whose end is still in the input: "a\nb"
    // followed by "c\n" gives "a", then "bc".
    line = start_ + rest;
    start_.clear();
    // An empty line still counts as read through `got`; the second test keeps a last piece of
    // `start` when the input has nothing more.
    return got || !line.empty();
}

} // namespace tool
