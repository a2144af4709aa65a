// A session drawn as one self-contained SVG: the seven values over time as
// lines with a legend, time and value axes, and the 32-word table as a heat
// map beneath with its colour bar. Frames are gathered into time buckets as
// they come (each value's and each table word's low and high), so memory and
// the picture's size stay bounded by the pixel width however long the
// session was, and a spike of one frame stays visible. Gaps break the lines
// and are marked, with what they were, over the chart and the heat map.
#ifndef ZORVANE_TOOLS_PLOT_SVG_HPP
#define ZORVANE_TOOLS_PLOT_SVG_HPP

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// `text` as XML character data or an attribute value: valid UTF-8 (invalid
// bytes and control characters become U+FFFD) with & < > " ' escaped.
std::string xml_text(const std::string &text);

class PlotBuilder {
public:
    // One frame at `seconds`; a null record is one no frame has filled yet.
    void add(double seconds, const std::uint16_t *values, const std::uint16_t *table);

    // No data between the frames at `from` and `to`: the lines break there,
    // and the stretch is marked with `label`.
    void add_gap(double from, double to, std::string label);

    std::size_t frames() const { return frames_; }

    // The whole SVG document. `title` and `subtitle` are plain text;
    // `x_label` names the horizontal axis.
    std::string svg(const std::string &title, const std::string &subtitle,
                    const std::string &x_label) const;

private:
    struct Bucket {
        bool used = false; // a frame fell in it
        bool have_values = false;
        std::array<std::uint16_t, 7> low{}, high{};
        bool have_table = false;
        std::array<std::uint16_t, 32> table_low{}, table_high{};
        void take(const Bucket &later);
    };
    struct Gap {
        double from, to;
        std::string label;
    };
    void halve();
    std::size_t bucket_of(double seconds) const;

    std::vector<Bucket> buckets_;
    std::vector<Gap> gaps_;
    double first_ = 0, last_ = 0;
    double width_ = 0.001; // seconds per bucket, doubled as the session grows
    std::size_t frames_ = 0;
};

} // namespace tool

#endif
