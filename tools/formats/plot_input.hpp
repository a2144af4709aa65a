// What `plot` reads, whatever it draws: the frames of a recording or of JSON
// lines (monitor --json, decode), each with its number, time and records,
// and the gaps between them, so every output marks the same holes.
//
// A gap lies between two frames where
//   - the frame numbers jump (JSON lines carry them): the frames between were
//     dropped; a number that does not grow means the numbering started again;
//   - or, on a time axis, no frame came for more than GAP_SPACINGS times the
//     median spacing between arrivals and at least GAP_SECONDS. Frames that
//     came in one read share its time, so only spacings above zero count.
// Shorter pauses are the link's jitter and are drawn through.
#ifndef ZORVANE_TOOLS_PLOT_INPUT_HPP
#define ZORVANE_TOOLS_PLOT_INPUT_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tool {

class Input;

constexpr double GAP_SPACINGS = 10;
constexpr double GAP_SECONDS = 0.1;

struct PlotFrame {
    std::optional<unsigned long long> number; // a JSON line may have none
    double seconds = 0;                       // on the input's axis: seconds, or the line number
    bool have_values = false, have_table = false; // false: no frame has filled the record yet
    std::array<std::uint16_t, 7> values{};
    std::array<std::uint16_t, 32> table{};
};

struct PlotGap {
    std::size_t after = 0;          // the index of the frame before the gap
    double from = 0, to = 0;        // the times of the frames either side
    unsigned long long dropped = 0; // frames missing by their numbers
    bool renumbered = false;        // the numbers started again
    bool silent = false;            // no frame for longer than the rule allows
    std::string label() const;      // "5,556 frames dropped", "no data for 2.8 s"
    bool operator==(const PlotGap &o) const;
};

// "5,556 frames dropped; 2.8 s without data", or "" without gaps.
std::string gaps_summary(const std::vector<PlotGap> &gaps);

// Counts with thousands separators, as labels show them: "5,556".
std::string count_text(unsigned long long n);

// Finds the gaps as frames come; finish() adds those found by time.
class GapFinder {
public:
    void add(const PlotFrame &frame);
    // `timed`: the axis is seconds (line numbers have no spacing to judge).
    std::vector<PlotGap> finish(bool timed);

private:
    std::vector<double> times_;
    std::vector<PlotGap> by_number_;
    std::optional<unsigned long long> last_number_;
};

// JSON lines, one at a time. Each non-empty line is an object with "values"
// (7 whole numbers from 0 to 65535, or null) and/or "table" (32, or null),
// and optionally "number" (a whole number) and "time" (seconds, or an ISO
// 8601 UTC time as monitor --time absolute writes it, shown as seconds
// since the first). Without "time" a frame is placed at its line number;
// every line must then lack one, as every line with one must have the same
// kind. Other members are ignored.
class JsonFrameLines {
public:
    // Reads line `line_number` (from 1); true with `frame` filled for a
    // frame, false for an empty line. Throws std::invalid_argument with a
    // reason of its own (never the JSON library's text or the line's bytes).
    bool read(const std::string &line, unsigned long line_number, PlotFrame &frame);
    bool timed() const { return kind_ != TimeKind::none; }

private:
    enum class TimeKind { unknown, none, seconds, wall };
    TimeKind kind_ = TimeKind::unknown;
    std::int64_t first_wall_ = 0;
    bool have_wall_ = false;
};

// What JsonFrameLines throws for a line that is not a frame's JSON line at
// all (not JSON, not an object, neither record): at the start of an input,
// the input is not JSON lines.
struct NotFrameLine : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct PlotInput {
    std::size_t frames = 0;
    bool timed = true; // false: the axis is line numbers
    std::vector<PlotGap> gaps;
};

// Reads a recording (its received bytes decoded) or JSON lines, calling
// on_frame for each frame in order. Throws Failure naming the input (and
// line) when it is neither, or a line is not a frame.
PlotInput read_plot_input(Input &in, const std::function<void(const PlotFrame &)> &on_frame);
// The same, after `start`, the input's first bytes, read already (by
// read_plot_start).
PlotInput read_plot_input(Input &in, std::string start,
                          const std::function<void(const PlotFrame &)> &on_frame);

// The input's first line (at most 64 KiB of it), or all of a shorter input:
// enough to tell a recording's link, or what a JSON line holds.
std::string read_plot_start(Input &in);

// The lines of an input whose first bytes were read already (by
// read_plot_start): the whole lines of `start` first, then the rest, its
// last line whether or not a newline ends it.
class StartedLines {
public:
    StartedLines(Input &in, std::string start) : in_(in), start_(std::move(start)) {}
    bool next(std::string &line);

private:
    Input &in_;
    std::string start_;
};

} // namespace tool

#endif
