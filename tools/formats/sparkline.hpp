// Trends for the live view: the last seconds of each of the seven values as
// a sparkline, one character per screen redraw, scaled to what the line
// shows. Block characters on a UTF-8 terminal, ASCII elsewhere.
#ifndef ZORVANE_TOOLS_SPARKLINE_HPP
#define ZORVANE_TOOLS_SPARKLINE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "zorvane.h"

namespace tool {

class Sparklines {
public:
    explicit Sparklines(std::size_t width) : width_(width) {}

    // One step: the values as they are now, or nullopt before any arrived.
    void sample(const std::optional<port_values> &values);

    // Value k's line, oldest at the left: the latest `columns` steps, at most
    // `width` once full.
    std::string line(std::size_t k, bool unicode, std::size_t columns) const;

private:
    std::size_t width_;
    std::deque<std::optional<port_values>> samples_;
};

} // namespace tool

#endif
