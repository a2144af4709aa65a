#include "formats/record_format.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/frames.hpp"

namespace tool {

namespace {

constexpr const char *CLEAR_TO_END_OF_LINE = "\x1b[K";
constexpr const char *HOME = "\x1b[H";
constexpr const char *MARKED = "\x1b[7m"; // reverse video: the cell changed
constexpr const char *PLAIN = "\x1b[0m";
constexpr std::size_t LABEL = 6; // "values", "table ", or blanks under them
constexpr std::size_t CELL = 6;  // a space and five digits
constexpr std::size_t WIDEST_ROW = 16;

// One row of right-aligned cells; `changed` marks cells, `have` false shows
// the record as not received rather than as zeros.
template <std::size_t N>
std::string cells(const std::uint16_t *words, std::size_t from, std::size_t to,
                  const std::bitset<N> &changed, bool have)
{
    std::string out;
    char cell[8];
    for (std::size_t k = from; k < to; ++k) {
        if (!have) {
            out += "     -";
            continue;
        }
        std::snprintf(cell, sizeof cell, "%5u", static_cast<unsigned>(words[k]));
        out += changed[k] ? std::string(" ") + MARKED + cell + PLAIN : std::string(" ") + cell;
    }
    return out;
}

std::string screen_line(const std::string &text) { return text + CLEAR_TO_END_OF_LINE + "\r\n"; }

// Cells a row may take: 16 where they fit, else 8, 4...; the last column is
// left free, since writing there makes some terminals wrap.
std::size_t cells_per_row(unsigned columns)
{
    std::size_t n = WIDEST_ROW;
    while (n > 1 && LABEL + n * CELL >= columns)
        n /= 2;
    return n;
}

// Plain text cut, or wrapped at spaces, to what a line can hold.
std::string clipped(const std::string &text, unsigned columns)
{
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    return text.size() <= room ? text : text.substr(0, room);
}

// A row of a record not received yet (plain text: no marks) says so where
// the note fits.
std::string with_note(const std::string &row, unsigned columns)
{
    const std::string note = "  (none yet)";
    return row.size() + note.size() < columns ? row + note : row;
}

std::vector<std::string> wrapped(const std::string &text, unsigned columns)
{
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    std::vector<std::string> lines;
    std::string rest = text;
    while (rest.size() > room) {
        std::size_t cut = rest.rfind(' ', room);
        if (cut == std::string::npos || cut == 0)
            cut = room;
        lines.push_back(rest.substr(0, cut));
        rest = rest.substr(cut == room ? cut : cut + 1);
    }
    lines.push_back(rest);
    return lines;
}

std::string frames_line(const LiveStatus &status, const FrameReader &frames)
{
    if (frames.frames() == 0)
        return "waiting for the device...";
    char text[128];
    std::snprintf(text, sizeof text, "frames %llu   %.1f/s   last %.1f s ago", frames.frames(),
                  status.frames_per_second, status.seconds_since_frame);
    return text;
}

} // namespace

void ChangedCells::note(const port_values &before, const port_values &after)
{
    for (std::size_t k = 0; k < 7; ++k)
        values[k] = values[k] || before.words[k] != after.words[k];
}

void ChangedCells::note(const port_table &before, const port_table &after)
{
    for (std::size_t k = 0; k < 32; ++k)
        table[k] = table[k] || before.words[k] != after.words[k];
}

std::string live_screen(const LiveStatus &status, const FrameReader &frames,
                        const ChangedCells &changed)
{
    const auto &v = frames.values().words;
    const auto &t = frames.table().words;
    const std::size_t per_row = cells_per_row(status.columns);
    std::vector<std::string> lines;
    lines.push_back(
        clipped("zorvane monitor   " + status.port + "   " + std::to_string(status.baud) + " baud",
                status.columns));
    lines.push_back(clipped(frames_line(status, frames), status.columns));
    lines.emplace_back();
    for (std::size_t k = 0; k < 7; k += per_row) {
        std::string line =
            (k == 0 ? "values" : "      ") + cells(v, k, std::min<std::size_t>(k + per_row, 7),
                                                   changed.values, frames.have_values());
        if (k + per_row >= 7 && !frames.have_values())
            line = with_note(line, status.columns);
        lines.push_back(line);
    }
    for (std::size_t k = 0; k < 32; k += per_row) {
        std::string line = (k == 0 ? "table " : "      ") +
                           cells(t, k, k + per_row, changed.table, frames.have_table());
        if (k == 0 && !frames.have_table())
            line = with_note(line, status.columns);
        lines.push_back(line);
    }
    bool trends = false;
    for (std::size_t k = 0; k < 7; ++k) {
        if (status.trends[k].empty())
            continue;
        if (!trends)
            lines.emplace_back();
        trends = true;
        lines.push_back("value " + std::to_string(k) + "  " + status.trends[k]);
    }
    lines.emplace_back();
    for (const auto &line : wrapped(status.notice, status.columns))
        lines.push_back(line);
    lines.push_back(clipped("Ctrl-C stops the upload and quits; changed cells are highlighted",
                            status.columns));
    // The cursor ends below the last line: a screen taller than the
    // terminal would scroll, so what does not fit is left out.
    if (status.rows > 1 && lines.size() > status.rows - 1)
        lines.resize(status.rows - 1);
    std::string out = HOME;
    for (const auto &line : lines)
        out += screen_line(line);
    return out + "\x1b[J"; // clear whatever an earlier, longer screen left below
}

const char *live_screen_begin() { return "\x1b[?25l\x1b[2J"; }

const char *live_screen_end() { return "\x1b[0m\x1b[?25h"; }

} // namespace tool
