// zorvane plot: a recording, or JSON lines from monitor --json or decode,
// drawn as one self-contained SVG, or as the web view's page (-o FILE.html);
// an SBUS session (sbus --read --record, or its --json lines) as its own SVG.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/commands.hpp"
#include "errors.hpp"
#include "formats/plot_input.hpp"
#include "formats/plot_sbus.hpp"
#include "formats/plot_svg.hpp"
#include "streams/input.hpp"
#include "streams/output.hpp"
#include "web/session_page.hpp"

namespace tool {

namespace {

// "-" is standard output, as it is standard input elsewhere.
void write_file(const std::string &path, const std::string &text)
{
    if (path == "-") {
        write_out(text);
        flush_out();
        return;
    }
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw Failure("cannot create " + path + ": " + std::strerror(errno));
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int saved = errno;
    if (std::fclose(file) != 0 || !written)
        throw Failure("cannot write " + path + ": " + std::strerror(written ? errno : saved));
}

// The name was checked to end in .svg or .html, in any case, or to be "-".
bool is_html(const std::string &path)
{
    if (path.size() <= 5)
        return false;
    std::string tail = path.substr(path.size() - 5);
    for (char &c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".html";
}

// Every frame of the input into `drawing` (a PlotBuilder or a SessionPage),
// which must hold at least one; then what was read, gaps included.
template <class Drawing>
PlotInput draw_frames(Input &in, const std::string &start, Drawing &drawing)
{
    const PlotInput got = read_plot_input(in, start, [&drawing](const PlotFrame &f) {
        drawing.add(f.seconds, f.have_values ? f.values.data() : nullptr,
                    f.have_table ? f.table.data() : nullptr);
    });
    if (got.frames == 0)
        throw Failure(in.name() + " holds no frames to plot");
    return got;
}

std::string frames_from(const PlotInput &got, const Input &in)
{
    return count_text(got.frames) + (got.frames == 1 ? " frame" : " frames") + " from " + in.name();
}

int plot_sbus(Input &in, const std::string &start, const PlotOptions &options)
{
    if (is_html(options.output))
        throw Failure(in.name() + " is an SBUS session, drawn as SVG only: name the output "
                                  "otherwise than .html");
    SbusPlot plot;
    read_sbus_plot_input(in, start, plot);
    if (plot.frames() == 0)
        throw Failure(in.name() + " holds no frames to plot");
    write_file(options.output, plot.svg("zorvane: " + count_text(plot.frames()) +
                                        (plot.frames() == 1 ? " SBUS frame" : " SBUS frames") +
                                        " from " + in.name()));
    return 0;
}

} // namespace

int run_plot(const PlotOptions &options)
{
    Input in(options.input);
    const std::string start = read_plot_start(in);
    if (is_sbus_plot_start(start))
        return plot_sbus(in, start, options);
    if (is_html(options.output)) {
        // The web view's page, every frame kept, its gaps marked.
        SessionPage page;
        const PlotInput got = draw_frames(in, start, page);
        for (const auto &gap : got.gaps)
            page.add_gap(gap.after, gap.from, gap.to, gap.label());
        write_file(options.output, page.html(frames_from(got, in), got.timed ? "seconds" : "line"));
        return 0;
    }
    PlotBuilder plot;
    const PlotInput got = draw_frames(in, start, plot);
    for (const auto &gap : got.gaps)
        plot.add_gap(gap.from, gap.to, gap.label());
    write_file(options.output, plot.svg("zorvane: " + frames_from(got, in), gaps_summary(got.gaps),
                                        got.timed ? "seconds" : "line"));
    return 0;
}

} // namespace tool
