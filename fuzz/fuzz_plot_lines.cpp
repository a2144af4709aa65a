// plot's JSON-lines reader: every frame it accepts, written back out by the
// tool's own JSON-line writer and read again, comes back the same (number,
// time, records, and which records were null), and the gaps found in the two
// readings agree. Reading stops at the first line refused, as plot does; the
// reader throws nothing but its own refusal.
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "formats/frame_lines.hpp"
#include "formats/plot_input.hpp"

namespace {

struct Reading {
    std::vector<tool::PlotFrame> frames;
    std::vector<tool::PlotGap> gaps;
    bool timed = false;
};

// Lines as Input::read_line gives them: a last line without a newline
// counts when it is not empty.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        if (newline == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, newline - at));
        at = newline + 1;
    }
    return lines;
}

Reading read(const std::vector<std::string> &lines, bool all_accepted, bool timed_for_gaps)
{
    Reading out;
    tool::JsonFrameLines reader;
    tool::GapFinder gaps;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        tool::PlotFrame frame;
        try {
            if (!reader.read(lines[k], k + 1, frame))
                continue;
        } catch (const std::invalid_argument &) {
            FUZZ_CHECK(!all_accepted);
            break;
        }
        out.frames.push_back(frame);
        gaps.add(frame);
    }
    out.timed = reader.timed();
    out.gaps = gaps.finish(timed_for_gaps && out.timed);
    return out;
}

// The frame as the tool writes it, with its time in full: every double
// survives "%.17g". A frame without a number is written without one.
std::string write_back(const tool::PlotFrame &frame)
{
    char seconds[40];
    std::snprintf(seconds, sizeof seconds, "%.17g", frame.seconds);
    tool::FrameStamp stamp;
    stamp.number = frame.number.value_or(0);
    stamp.time = seconds;
    stamp.style = tool::TimeStyle::relative;
    port_values values{};
    port_table table{};
    std::copy(frame.values.begin(), frame.values.end(), values.words);
    std::copy(frame.table.begin(), frame.table.end(), table.words);
    std::string line =
        tool::frame_line(tool::FrameFormat::json, stamp, frame.have_values ? &values : nullptr,
                         frame.have_table ? &table : nullptr);
    FUZZ_CHECK(line.compare(0, 10, "{\"number\":") == 0 && line.back() == '\n');
    line.pop_back();
    if (!frame.number)
        line.erase(1, line.find(','));
    return line;
}

bool same(const tool::PlotFrame &a, const tool::PlotFrame &b)
{
    return a.number == b.number && a.seconds == b.seconds && a.have_values == b.have_values &&
           a.have_table == b.have_table && (!a.have_values || a.values == b.values) &&
           (!a.have_table || a.table == b.table);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const Reading first = read(split_lines(text), false, true);

    std::vector<std::string> written;
    for (const auto &frame : first.frames)
        written.push_back(write_back(frame));
    // Untimed frames come back with their line numbers as times: gaps by
    // time are judged only where the first reading had times.
    const Reading again = read(written, true, first.timed);

    FUZZ_CHECK(again.frames.size() == first.frames.size());
    for (std::size_t k = 0; k < first.frames.size(); ++k)
        FUZZ_CHECK(same(first.frames[k], again.frames[k]));
    FUZZ_CHECK(again.gaps == first.gaps);
    return 0;
}
