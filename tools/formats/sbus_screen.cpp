/*
 * Builds the whole screen as one string of text and terminal escapes, from the status and the
 * latest frame. Rows are first gathered without line endings, then cut to the screen's height, and
 * only then joined with the escapes that position and clear. Nothing is remembered from one redraw
 * to the next, so each string must also wipe what an earlier, longer one left behind.
 */
#include "formats/sbus_screen.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace tool {

namespace {

constexpr const char *LIT = "\x1b[7m"; // reverse video: the flag is set
constexpr const char *PLAIN = "\x1b[0m";
constexpr unsigned BUS_MAX = 2047;
// "ch16 " before the bar, " 2047  std 1200" after it.
constexpr std::size_t LABEL = 5;
constexpr std::size_t NUMBERS = 15;

// Keeps the last column free: 80 columns leave room for 79. It counts bytes, escapes included, so
// text with LIT in it could lose its PLAIN here and leave reverse video on.
std::string clipped(const std::string &text, unsigned columns)
{
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    return text.size() <= room ? text : text.substr(0, room);
}

std::string printed(const char *spec, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *spec, ...)
{
    // vsnprintf cuts a longer result to 159 characters and still terminates it.
    char text[160];
    va_list args;
    va_start(args, spec);
    std::vsnprintf(text, sizeof text, spec, args);
    va_end(args);
    return text;
}

// A channel's bar, as wide as the line leaves room for: '#' up to its value
// on the bus's scale, '.' for the rest.
std::string channel_line(std::size_t k, std::uint16_t value, unsigned columns)
{
    // The 1 is for the last column, the 2 for the brackets. At 80 columns the bar gets 80 - 21 - 2
    // = 57, and 5 + 59 + 15 makes 79.
    const std::size_t used = LABEL + NUMBERS + 1;
    const std::size_t width = columns > used + 2 ? columns - used - 2 : 0;
    // Half of BUS_MAX is added to round to nearest: 992 on a width of 57 fills 28. `value` must
    // not exceed BUS_MAX, or width - filled would wrap around.
    const std::size_t filled = (value * width + BUS_MAX / 2) / BUS_MAX;
    std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    return printed("ch%-2u ", static_cast<unsigned>(k + 1)) + bar +
           printed(" %4u  std %4u", value, sbus_standard_value(value));
}

std::string flag(const char *name, bool set)
{
    return set ? std::string(LIT) + name + PLAIN : std::string(name);
}

std::string rate_line(const SbusScreenStatus &status)
{
    if (status.frames == 0)
        return "waiting for frames...";
    std::string line = printed("frames %llu   %.1f/s", status.frames, status.frames_per_second);
    // With no spacing measured the mean would read as 0 ms, so the part is left out.
    if (status.period.count() > 0)
        line += printed("   period %.2f ms  jitter %.2f ms", status.period.mean_ms(),
                        status.period.jitter_ms());
    return line;
}

} // namespace

std::string sbus_screen(const SbusScreenStatus &status, const SbusFrame *latest)
{
    std::vector<std::string> lines; // plain text, clipped; the flags line is marked
    lines.push_back(clipped("zorvane sbus --read   " + status.source, status.columns));
    lines.push_back(clipped(rate_line(status), status.columns));
    lines.push_back(clipped(printed("frame lost %llu   failsafe %llu   skipped %llu bytes",
                                    status.frames_lost, status.failsafes, status.skipped),
                            status.columns));
    lines.emplace_back();
    for (std::size_t k = 0; k < SBUS_CHANNELS; ++k)
        lines.push_back(
            latest ? channel_line(k, latest->channels[k], status.columns)
                   : clipped(printed("ch%-2u -", static_cast<unsigned>(k + 1)), status.columns));
    lines.emplace_back();
    if (latest) // 47 columns at most: fits any screen the bars do
        lines.push_back(flag("ch17", latest->ch17()) + "  " + flag("ch18", latest->ch18()) + "  " +
                        flag("frame lost", latest->frame_lost()) + "  " +
                        flag("failsafe", latest->failsafe()) +
                        printed("  end 0x%02X", static_cast<unsigned>(latest->end)));
    else
        lines.emplace_back();
    lines.push_back(clipped(status.notice, status.columns));
    lines.push_back(
        clipped("Ctrl-C quits; flags set in the latest frame are highlighted", status.columns));
    // Each line ends in a line feed, so one on the bottom row would scroll the screen; rows - 1
    // prevents that. Lines are dropped from the bottom up.
    if (status.rows > 1 && lines.size() > status.rows - 1)
        lines.resize(status.rows - 1);
    // Overwrites from the home position instead of clearing first, which would flicker; the final
    // escape erases whatever remains below.
    std::string out = "\x1b[H";
    for (const auto &line : lines)
        out += line + "\x1b[K\r\n";
    return out + "\x1b[J";
}

} // namespace tool
