// zorvane plot: a recording, or JSON lines from monitor --json or decode,
// drawn as one self-contained SVG file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"
#include "formats/frames.hpp"
#include "formats/plot_svg.hpp"
#include "formats/recording.hpp"
#include "streams/input.hpp"
#include "web/session_page.hpp"

namespace tool {

namespace {

// `plot` takes each frame: a PlotBuilder, or a SessionPage for -o FILE.html.
template <class Plot> void plot_recording(Input &in, std::string start, Plot &plot)
{
    RecordingReader recording(in, std::move(start));
    FrameReader frames;
    RecordedEvent event;
    while (recording.next(event)) {
        if (event.direction != Direction::rx)
            continue;
        frames.feed(event.bytes.data(), event.bytes.size(), [&] {
            plot.add(static_cast<double>(event.micros) / 1e6,
                     frames.have_values() ? frames.values().words : nullptr,
                     frames.have_table() ? frames.table().words : nullptr);
            return true;
        });
    }
}

// Each line's "values" and "table" (an array, or null) at its "time":
// seconds, or an ISO 8601 string. Lines without a time are placed by their
// line number; returns false when that happened.
template <class Plot> bool plot_json_lines(Input &in, std::string start, Plot &plot)
{
    // `start` was read already: its whole lines come first.
    const auto next_line = [&in, &start](std::string &line) {
        const std::size_t newline = start.find('\n');
        if (newline != std::string::npos) {
            line = start.substr(0, newline);
            start.erase(0, newline + 1);
            return true;
        }
        std::string rest;
        const bool got = in.read_line(rest);
        line = start + rest;
        start.clear();
        return got || !line.empty();
    };
    const auto words = [](const nlohmann::json &j, const char *key, std::size_t n,
                          std::vector<std::uint16_t> &out) {
        out.clear();
        if (!j.contains(key) || j[key].is_null())
            return false;
        const auto &a = j[key];
        if (!a.is_array() || a.size() != n)
            throw std::invalid_argument(std::string("\"") + key + "\" is not " + std::to_string(n) +
                                        " numbers");
        for (const auto &w : a)
            out.push_back(w.get<std::uint16_t>());
        return true;
    };
    bool timed = true;
    unsigned long number = 0;
    std::optional<std::int64_t> first_wall;
    std::vector<std::uint16_t> values, table;
    std::string line;
    while (next_line(line)) {
        ++number;
        if (line.empty() || line == "\r")
            continue;
        try {
            const auto j = nlohmann::json::parse(line);
            double t = static_cast<double>(number);
            if (j.contains("time") && j["time"].is_number()) {
                t = j["time"].get<double>();
            } else if (j.contains("time") && j["time"].is_string()) {
                const auto wall = parse_iso8601(j["time"].get<std::string>());
                if (!wall)
                    throw std::invalid_argument("\"time\" is not an ISO 8601 time");
                if (!first_wall)
                    first_wall = wall;
                t = static_cast<double>(*wall - *first_wall) / 1e6;
            } else {
                timed = false;
            }
            const bool v = words(j, "values", 7, values);
            const bool tb = words(j, "table", 32, table);
            plot.add(t, v ? values.data() : nullptr, tb ? table.data() : nullptr);
        } catch (const std::exception &e) {
            throw Failure(in.name() + " line " + std::to_string(number) +
                          " is not a frame's JSON line: " + e.what());
        }
    }
    return timed;
}

std::string xml_text(const std::string &text)
{
    std::string out;
    for (const char c : text)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

void write_file(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw Failure("cannot create " + path + ": " + std::strerror(errno));
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int saved = errno;
    if (std::fclose(file) != 0 || !written)
        throw Failure("cannot write " + path + ": " + std::strerror(written ? errno : saved));
}

bool is_html(const std::string &path)
{
    return path.size() > 5 && (path.compare(path.size() - 5, 5, ".html") == 0 ||
                               path.compare(path.size() - 5, 5, ".HTML") == 0);
}

// The session as the web view's page, every frame kept.
int plot_html(const PlotOptions &options)
{
    Input in(options.input);
    std::string start = read_recording_start(in);
    SessionPage page;
    bool timed = true;
    if (looks_like_recording(start))
        plot_recording(in, std::move(start), page);
    else
        timed = plot_json_lines(in, std::move(start), page);
    if (page.frames() == 0)
        throw Failure(in.name() + " holds no frames to plot");
    write_file(options.output,
               page.html(std::to_string(page.frames()) + " frames from " + in.name(),
                         timed ? "seconds" : "line"));
    return 0;
}

} // namespace

int run_plot(const PlotOptions &options)
{
    if (is_html(options.output))
        return plot_html(options);
    Input in(options.input);
    std::string start = read_recording_start(in);
    PlotBuilder plot;
    bool timed = true;
    if (looks_like_recording(start))
        plot_recording(in, std::move(start), plot);
    else
        timed = plot_json_lines(in, std::move(start), plot);
    if (plot.frames() == 0)
        throw Failure(in.name() + " holds no frames to plot");
    write_file(options.output, plot.svg("zorvane: " + std::to_string(plot.frames()) +
                                            " frames from " + xml_text(in.name()),
                                        timed ? "seconds" : "line"));
    return 0;
}

} // namespace tool
