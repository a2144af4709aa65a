#include "formats/record_format.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "formats/frames.hpp"

namespace tool {

namespace {

constexpr const char *CLEAR_TO_END_OF_LINE = "\x1b[K";
constexpr const char *HOME = "\x1b[H";
constexpr const char *MARKED = "\x1b[7m"; // reverse video: the cell changed
constexpr const char *PLAIN = "\x1b[0m";
constexpr std::size_t ROW = 16;

std::string words_text(const std::uint16_t *words, std::size_t n)
{
    std::string out;
    for (std::size_t k = 0; k < n; ++k)
        out += " " + std::to_string(words[k]);
    return out;
}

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

std::string records_json(const port_values &values, const port_table &table)
{
    std::string out;
    append_records_json(out, values, table);
    return out;
}

void append_records_json(std::string &out, const port_values &values, const port_table &table)
{
    // The longest line: 39 words of 5 digits, their commas and the keys.
    constexpr std::size_t LONGEST = 7 * 6 + 32 * 6 + 32;
    char line[LONGEST];
    char *at = line;
    const auto put = [&at](const char *text) {
        const std::size_t n = std::char_traits<char>::length(text);
        std::memcpy(at, text, n);
        at += n;
    };
    const auto words = [&at, &line](const std::uint16_t *w, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            if (k)
                *at++ = ',';
            at = std::to_chars(at, line + LONGEST, w[k]).ptr;
        }
    };
    put("{\"values\":[");
    words(values.words, 7);
    put("],\"table\":[");
    words(table.words, 32);
    put("]}\n");
    out.append(line, static_cast<std::size_t>(at - line));
}

std::string records_text(const port_values &values, const port_table &table)
{
    return "values" + words_text(values.words, 7) + " table" + words_text(table.words, 32) + "\n";
}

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
    const char *values_note = frames.have_values() ? "" : "  (none yet)";
    const char *table_note = frames.have_table() ? "" : "  (none yet)";
    std::string out = HOME;
    out += screen_line("zorvane monitor   " + status.port + "   " + std::to_string(status.baud) +
                       " baud");
    out += screen_line(frames_line(status, frames));
    out += screen_line("");
    out +=
        screen_line("values" + cells(v, 0, 7, changed.values, frames.have_values()) + values_note);
    out +=
        screen_line("table " + cells(t, 0, ROW, changed.table, frames.have_table()) + table_note);
    out += screen_line("      " + cells(t, ROW, 2 * ROW, changed.table, frames.have_table()));
    out += screen_line("");
    out += screen_line(status.notice);
    out += screen_line("Ctrl-C stops the upload and quits; changed cells are highlighted");
    return out + "\x1b[J"; // clear whatever an earlier, longer screen left below
}

std::string live_screen_begin() { return "\x1b[?25l\x1b[2J"; }

std::string live_screen_end() { return "\x1b[?25h"; }

} // namespace tool
