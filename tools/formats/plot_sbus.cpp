/*
 * Turns an SBUS session, either a recording of the line or one JSON object per line, into a single
 * SVG document. The readers at the end take their input frame by frame into SbusPlot::add, which
 * folds each frame into a fixed array of time buckets and updates the failsafe runs, the counters
 * and the gap finder. When a frame falls past the last bucket, neighbouring buckets are merged in
 * pairs and the time per bucket doubles. Once the input is read, svg draws shading, marks and
 * channel strips from that state.
 */
#include "formats/plot_sbus.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "formats/plot_svg.hpp"
#include "formats/recording.hpp"
#include "streams/input.hpp"

namespace tool {

namespace {

// Must stay even: halve() pairs the buckets off, and an odd count would lose the last one.
constexpr std::size_t BUCKETS = 900; // the plot's width in pixels
constexpr double LEFT = 60, TOP = 56, STRIP = 36, STRIP_GAP = 6, BOTTOM = 60;
constexpr double BUS_MAX = 2047;
constexpr const char *FAILSAFE_FILL = "#d62728";
constexpr const char *LOST_FILL = "#ff7f0e";
constexpr const char *GAP_FILL = "#7f7f7f";

std::string number(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", x);
    return text;
}

// Escapes `text` through xml_text, but `anchor` and `extra` go into the tag as they are, so
// `extra` must be ready-made attributes beginning with a space.
std::string text_at(double x, double y, const std::string &text, const char *anchor = "start",
                    const std::string &extra = "")
{
    return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor + "\"" +
           extra + ">" + xml_text(text) + "</text>\n";
}

// Anything narrower than a pixel is widened to 1, so a failsafe run of a single frame, which has
// no width, still shows.
std::string rect(double x, double y, double w, double h, const char *fill, const char *opacity)
{
    return "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
           number(std::max(w, 1.0)) + "\" height=\"" + number(h) + "\" fill=\"" + fill +
           "\" fill-opacity=\"" + opacity + "\"/>\n";
}

} // namespace

// `later` must follow this bucket in time, because its end values and last time replace the ones
// here while `first` is kept.
void SbusPlot::Bucket::take(const Bucket &later)
{
    if (!later.used)
        return;
    // An unused bucket is replaced whole, since its zero lows would otherwise win over the real
    // minimums.
    if (!used) {
        *this = later;
        return;
    }
    for (std::size_t k = 0; k < SBUS_CHANNELS; ++k) {
        low[k] = std::min(low[k], later.low[k]);
        high[k] = std::max(high[k], later.high[k]);
    }
    end = later.end;
    last = later.last;
    frame_lost = frame_lost || later.frame_lost;
}

// Merges in place: buckets 2k and 2k+1 go to slot k, which is never ahead of the slots still to be
// read. Afterwards the first 450 slots cover the time that all 900 did.
void SbusPlot::halve()
{
    for (std::size_t k = 0; k < buckets_.size() / 2; ++k) {
        Bucket merged = buckets_[2 * k];
        merged.take(buckets_[2 * k + 1]);
        buckets_[k] = merged;
    }
    // The upper half still holds frames already merged below, so it is cleared before new ones
    // land there.
    std::fill(buckets_.begin() + static_cast<std::ptrdiff_t>(buckets_.size() / 2), buckets_.end(),
              Bucket{});
    width_ *= 2;
}

// Expects one call per frame, in order. The first test is on the previous frame's state, so the
// frame that ends a failsafe still extends the run to its own time. With width_ at 0.5, a run
// ended at 3.0 and a new failsafe at 3.4 become one run ending at 3.4.
void SbusPlot::note_failsafe(double seconds, bool failsafe)
{
    if (in_failsafe_)
        failsafe_runs_.back().second = seconds;
    else if (failsafe && !failsafe_runs_.empty() &&
             seconds - failsafe_runs_.back().second <= width_)
        failsafe_runs_.back().second = seconds;
    else if (failsafe)
        failsafe_runs_.emplace_back(seconds, seconds);
    in_failsafe_ = failsafe;
}

void SbusPlot::add(unsigned long long number, double seconds, const SbusFrame &frame)
{
    if (frames_ == 0) {
        first_ = seconds;
        buckets_.assign(BUCKETS, Bucket{});
    }
    ++frames_;
    failsafes_ += frame.failsafe();
    frames_lost_ += frame.frame_lost();
    PlotFrame stamp;
    stamp.number = number;
    stamp.seconds = seconds;
    gaps_.add(stamp);
    // Doubles the bucket width until the frame fits. At 0.001 s the buckets span 0.9 s, so a frame
    // 3 s after the first has index 3000, then 1500, then 750: two halvings.
    while ((seconds - first_) / width_ >= static_cast<double>(BUCKETS))
        halve();
    // Comes after the halving, because runs are joined by the current width_.
    note_failsafe(seconds, frame.failsafe());
    // A single frame is a bucket whose low, high and end are equal, so take() serves both for
    // adding a frame and for merging buckets.
    Bucket one;
    one.used = true;
    one.first = one.last = seconds;
    for (std::size_t k = 0; k < SBUS_CHANNELS; ++k)
        one.low[k] = one.high[k] = one.end[k] = frame.channels[k];
    one.frame_lost = frame.frame_lost();
    // A time before the first frame's would give a negative index, which must not be converted to
    // an unsigned type; it goes to bucket 0.
    const auto at = static_cast<std::size_t>(std::max(0.0, (seconds - first_) / width_));
    buckets_[std::min(at, BUCKETS - 1)].take(one);
}

// Needs at least one add() beforehand, as that is what sizes buckets_. Shading is written before
// the traces, since SVG paints later elements over earlier ones.
std::string SbusPlot::svg(const std::string &title)
{
    const std::vector<PlotGap> gaps = gaps_.finish(true);
    const double plot_width = static_cast<double>(BUCKETS);
    const double height = TOP + SBUS_CHANNELS * (STRIP + STRIP_GAP) + BOTTOM;
    // The buckets up to the last one used fill the width.
    std::size_t shown = BUCKETS;
    while (shown > 1 && !buckets_[shown - 1].used)
        --shown;
    const double step = plot_width / static_cast<double>(shown); // pixels per bucket
    const double span = std::max(width_ * static_cast<double>(shown), 1e-6);
    // Agrees with the k * step placing of buckets, since both stretch the shown buckets' time over
    // the plot's width.
    const auto x_of = [&](double seconds) { return LEFT + (seconds - first_) / span * plot_width; };
    const double strips_bottom = TOP + SBUS_CHANNELS * (STRIP + STRIP_GAP) - STRIP_GAP;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      number(LEFT + plot_width + 20) + "\" height=\"" + number(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += text_at(LEFT, 20, title, "start", " font-size=\"14\"");
    out += text_at(LEFT, 38,
                   std::to_string(failsafes_) + " frames with failsafe (shaded red), " +
                       std::to_string(frames_lost_) +
                       " with frame lost (marked orange beneath); channels on the bus's scale, "
                       "0-2047" +
                       (gaps.empty() ? "" : "; " + gaps_summary(gaps)));
    // Failsafe stretches across every strip, frame-lost marks beneath.
    for (std::size_t k = 0; k < shown; ++k) {
        const Bucket &b = buckets_[k];
        const double x = LEFT + static_cast<double>(k) * step;
        if (b.used && b.frame_lost)
            out += rect(x, strips_bottom + 4, step, 6, LOST_FILL, "1");
    }
    for (const auto &run : failsafe_runs_)
        out += rect(x_of(run.first), TOP, x_of(run.second) - x_of(run.first), strips_bottom - TOP,
                    FAILSAFE_FILL, "0.25");
    for (const auto &gap : gaps) {
        out += rect(x_of(gap.from), TOP, x_of(gap.to) - x_of(gap.from), strips_bottom - TOP,
                    GAP_FILL, "0.15");
        out += text_at(x_of(gap.from) + 2, strips_bottom + 22, gap.label(), "start",
                       std::string(" font-size=\"10\" fill=\"") + GAP_FILL + "\"");
    }
    for (std::size_t c = 0; c < SBUS_CHANNELS; ++c) {
        const double top = TOP + static_cast<double>(c) * (STRIP + STRIP_GAP);
        const auto y_of = [&](std::uint16_t v) { return top + STRIP - v / BUS_MAX * STRIP; };
        out += "<rect x=\"" + number(LEFT) + "\" y=\"" + number(top) + "\" width=\"" +
               number(plot_width) + "\" height=\"" + number(STRIP) +
               "\" fill=\"none\" stroke=\"#ccc\"/>\n";
        out += text_at(LEFT - 6, top + STRIP / 2 + 4, "ch" + std::to_string(c + 1), "end");
        std::string path;
        const Bucket *before = nullptr;
        for (std::size_t k = 0; k < shown; ++k) {
            const Bucket &b = buckets_[k];
            if (!b.used)
                continue;
            // The trace runs on across empty buckets and is lifted for the first used bucket, or
            // when a whole gap lies between two buckets' frames. A gap with both sides in one
            // bucket is shaded but breaks nothing.
            const bool broken =
                !before || std::any_of(gaps.begin(), gaps.end(), [&](const PlotGap &g) {
                    return before->last <= g.from && b.first >= g.to;
                });
            const std::string x = number(LEFT + (static_cast<double>(k) + 0.5) * step);
            // Goes to the low, up to the high, then back to the bucket's last value, so the line
            // to the next bucket leaves from where the channel ended.
            path += (broken ? "M" : "L") + x + "," + number(y_of(b.low[c])) + "V" +
                    number(y_of(b.high[c])) + "V" + number(y_of(b.end[c]));
            before = &b;
        }
        out += "<path d=\"" + path + "\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1\"/>\n";
    }
    const double axis = strips_bottom + 40;
    out += text_at(LEFT, axis, number(0) + " s");
    out += text_at(LEFT + plot_width, axis, number(span) + " s", "end");
    out += text_at(LEFT + plot_width / 2, axis, "seconds", "middle");
    return out + "</svg>\n";
}

bool is_sbus_plot_start(const std::string &start)
{
    const std::string line = start.substr(0, start.find('\n'));
    // The length is tested first, because size() - 10 would wrap round for a shorter line.
    if (looks_like_recording(line))
        return line.size() >= 10 && line.compare(line.size() - 10, 10, " link sbus") == 0;
    return line.find("\"channels\":") != std::string::npos;
}

namespace {

void read_recording(Input &in, std::string start, SbusPlot &plot)
{
    RecordingReader recording(in, std::move(start));
    SbusReader reader;
    RecordedEvent event;
    double seconds = 0;
    // `seconds` is captured by reference, so a frame gets the time of the event being fed when the
    // reader delivers it; frames delivered by finish() get the last received event's time.
    const auto take = [&](const SbusFrame &f) {
        plot.add(reader.frames(), seconds, f);
        return true;
    };
    while (recording.next(event)) {
        if (event.direction != Direction::rx)
            continue;
        seconds = static_cast<double>(event.micros) / 1e6;
        reader.feed(event.bytes.data(), event.bytes.size(), take);
    }
    reader.finish(take);
}

void read_lines(Input &in, std::string start, SbusPlot &plot)
{
    // Counts blank lines too, so that a refusal names the line as an editor would.
    unsigned long number = 0;
    std::string line;
    StartedLines lines(in, std::move(start));
    while (lines.next(line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const auto refuse = [&](const std::string &why) {
            throw Failure(in.name() + " line " + std::to_string(number) +
                          " is not an SBUS frame's JSON line: " + why);
        };
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object and
        // so is refused with its line number.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (!json.is_object() || !json.contains("channels"))
            refuse("no \"channels\"");
        const auto &channels = json["channels"];
        if (!channels.is_array() || channels.size() != SBUS_CHANNELS)
            refuse("\"channels\" is not 16 values");
        SbusFrame frame;
        for (std::size_t k = 0; k < SBUS_CHANNELS; ++k) {
            if (!channels[k].is_number_unsigned() || channels[k].get<unsigned>() > 2047)
                refuse("a channel is not a whole number from 0 to 2047");
            frame.channels[k] = channels[k].get<std::uint16_t>();
        }
        // A flag that is absent or not a boolean counts as off, so a line with just the channels
        // is accepted.
        const auto flag = [&](const char *name, std::uint8_t bit) {
            if (json.contains(name) && json[name].is_boolean() && json[name].get<bool>())
                frame.flags = static_cast<std::uint8_t>(frame.flags | bit);
        };
        flag("ch17", 1);
        flag("ch18", 2);
        flag("frame_lost", 4);
        flag("failsafe", 8);
        // Without a time the line number stands in for it, which puts consecutive lines a second
        // apart.
        const bool timed = json.contains("time") && json["time"].is_number();
        const unsigned long long n = json.contains("number") && json["number"].is_number_unsigned()
                                         ? json["number"].get<unsigned long long>()
                                         : number;
        plot.add(n, timed ? json["time"].get<double>() : static_cast<double>(number), frame);
    }
}

} // namespace

void read_sbus_plot_input(Input &in, std::string start, SbusPlot &plot)
{
    if (looks_like_recording(start))
        read_recording(in, std::move(start), plot);
    else
        read_lines(in, std::move(start), plot);
}

} // namespace tool
