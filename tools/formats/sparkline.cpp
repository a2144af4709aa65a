/*
 * Keeps a sliding window of samples and draws one value of it as a row of characters. sample()
 * adds a step and drops the oldest beyond the width; line() changes nothing, and works out its
 * scale afresh from the steps it shows.
 */
#include "formats/sparkline.hpp"

#include <algorithm>

namespace tool {

namespace {

constexpr std::size_t LEVELS = 8;
const char *const BLOCKS[LEVELS] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                    "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr char ASCII[LEVELS + 1] = "_.,-=+*#";

} // namespace

void Sparklines::sample(const std::optional<port_values> &values)
{
    samples_.push_back(values);
    while (samples_.size() > width_)
        samples_.pop_front();
}

std::string Sparklines::line(std::size_t k, bool unicode, std::size_t columns) const
{
    const auto from = samples_.begin() + static_cast<std::ptrdiff_t>(
                                             samples_.size() - std::min(columns, samples_.size()));
    // Starting values are inverted so that the first sample present replaces both. If none is,
    // they are never used, as each step then gives a blank.
    std::uint16_t low = 0xFFFF, high = 0;
    for (auto it = from; it != samples_.end(); ++it)
        if (const auto &s = *it) {
            low = std::min(low, s->words[k]);
            high = std::max(high, s->words[k]);
        }
    std::string out;
    for (auto it = from; it != samples_.end(); ++it) {
        const auto &s = *it;
        if (!s) {
            out += ' ';
            continue;
        }
        // A flat line sits in the middle; otherwise the window's range fills the height.
        const std::size_t level =
            high == low ? LEVELS / 2 - 1
                        : static_cast<std::size_t>(s->words[k] - low) * (LEVELS - 1) / (high - low);
        if (unicode)
            out += BLOCKS[level];
        else
            out += ASCII[level];
    }
    return out;
}

} // namespace tool
