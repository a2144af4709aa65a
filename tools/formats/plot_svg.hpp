// A session drawn as one self-contained SVG: the seven values over time as
// lines with a legend, time and value axes, and the 32-word table as a heat
// map beneath. Frames are gathered into time buckets as they come (min and
// max of each value, the latest table), so memory and the picture's size
// stay bounded by the pixel width however long the session was.
#ifndef ZORVANE_TOOLS_PLOT_SVG_HPP
#define ZORVANE_TOOLS_PLOT_SVG_HPP

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

class PlotBuilder {
public:
    // One frame at `seconds`; a null record is one no frame has filled yet.
    void add(double seconds, const std::uint16_t *values, const std::uint16_t *table);

    std::size_t frames() const { return frames_; }

    // The whole SVG document. `x_label` names the horizontal axis.
    std::string svg(const std::string &title, const std::string &x_label) const;

private:
    struct Bucket {
        bool used = false; // a frame fell in it
        bool have_values = false;
        std::array<std::uint16_t, 7> low{}, high{};
        bool have_table = false;
        std::array<std::uint16_t, 32> table{};
        void take(const Bucket &later);
    };
    void halve();

    std::vector<Bucket> buckets_;
    double first_ = 0, last_ = 0;
    double width_ = 0.001; // seconds per bucket, doubled as the session grows
    std::size_t frames_ = 0;
};

} // namespace tool

#endif
