#include "formats/plot_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tool {

namespace {

constexpr std::size_t MAX_BUCKETS = 1600; // two per pixel column at most, after a halving
constexpr double WIDTH = 1000, LEFT = 70, RIGHT = 870, TOP = 40, CHART_BOTTOM = 330;
constexpr double HEAT_TOP = 385, CELL_HEIGHT = 6, HEAT_COLUMNS = 200;
const char *const COLOURS[7] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                "#9467bd", "#8c564b", "#e377c2"};

std::string num(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", x);
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s;
}

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks.
double tick_step(double span, int count)
{
    if (span <= 0)
        return 1;
    const double rough = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double m : {1.0, 2.0, 5.0})
        if (rough <= m * power)
            return m * power;
    return 10 * power;
}

// A perceptually even ramp from dark blue through green to yellow.
std::string heat_colour(double f)
{
    static const double stops[5][3] = {
        {68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
    f = std::clamp(f, 0.0, 1.0) * 4;
    const int k = std::min(3, static_cast<int>(f));
    const double t = f - k;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x",
                  static_cast<unsigned>(stops[k][0] + t * (stops[k + 1][0] - stops[k][0])),
                  static_cast<unsigned>(stops[k][1] + t * (stops[k + 1][1] - stops[k][1])),
                  static_cast<unsigned>(stops[k][2] + t * (stops[k + 1][2] - stops[k][2])));
    return text;
}

std::string text_at(double x, double y, const std::string &text, const char *anchor = "start")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\">" +
           text + "</text>\n";
}

} // namespace

void PlotBuilder::Bucket::take(const Bucket &later)
{
    used = used || later.used;
    if (later.have_values) {
        for (std::size_t k = 0; k < 7; ++k) {
            low[k] = have_values ? std::min(low[k], later.low[k]) : later.low[k];
            high[k] = have_values ? std::max(high[k], later.high[k]) : later.high[k];
        }
        have_values = true;
    }
    if (later.have_table) {
        table = later.table;
        have_table = true;
    }
}

void PlotBuilder::halve()
{
    for (std::size_t k = 0; k < buckets_.size(); k += 2) {
        Bucket merged = buckets_[k];
        if (k + 1 < buckets_.size())
            merged.take(buckets_[k + 1]);
        buckets_[k / 2] = merged;
    }
    buckets_.resize((buckets_.size() + 1) / 2);
    width_ *= 2;
}

void PlotBuilder::add(double seconds, const std::uint16_t *values, const std::uint16_t *table)
{
    if (frames_++ == 0)
        first_ = seconds;
    last_ = std::max(last_, seconds);
    auto index = static_cast<std::size_t>(std::max(0.0, seconds - first_) / width_);
    while (index >= MAX_BUCKETS) {
        halve();
        index = static_cast<std::size_t>(std::max(0.0, seconds - first_) / width_);
    }
    if (index >= buckets_.size())
        buckets_.resize(index + 1);
    Bucket frame;
    frame.used = true;
    if (values) {
        frame.have_values = true;
        std::copy(values, values + 7, frame.low.begin());
        std::copy(values, values + 7, frame.high.begin());
    }
    if (table) {
        frame.have_table = true;
        std::copy(table, table + 32, frame.table.begin());
    }
    buckets_[index].take(frame);
}

std::string PlotBuilder::svg(const std::string &title, const std::string &x_label) const
{
    const double span = std::max(last_ - first_, width_);
    double low = 65535, high = 0, table_low = 65535, table_high = 0;
    for (const auto &b : buckets_) {
        if (b.have_values)
            for (std::size_t k = 0; k < 7; ++k) {
                low = std::min<double>(low, b.low[k]);
                high = std::max<double>(high, b.high[k]);
            }
        if (b.have_table)
            for (const auto w : b.table) {
                table_low = std::min<double>(table_low, w);
                table_high = std::max<double>(table_high, w);
            }
    }
    if (low > high)
        low = 0, high = 1;
    const double value_step = tick_step(high - low, 5);
    low = std::floor(low / value_step) * value_step;
    high = std::max(low + value_step, std::ceil(high / value_step) * value_step);
    const auto x_of = [&](double t) { return LEFT + (t / span) * (RIGHT - LEFT); };
    const auto y_of = [&](double v) {
        return CHART_BOTTOM - (v - low) / (high - low) * (CHART_BOTTOM - TOP);
    };
    const double height = HEAT_TOP + 32 * CELL_HEIGHT + 40;

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      num(WIDTH) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(WIDTH) +
                      " " + num(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out += "<text x=\"" + num(LEFT) + "\" y=\"22\" font-size=\"14\">" + title + "</text>\n";

    // Axes and ticks.
    out += "<g stroke=\"#888888\" stroke-width=\"1\" fill=\"none\">\n<path d=\"M" + num(LEFT) +
           " " + num(TOP) + "V" + num(CHART_BOTTOM) + "H" + num(RIGHT) + "\"/>\n</g>\n";
    out += "<g fill=\"#333333\">\n";
    for (double v = low; v <= high + value_step / 2; v += value_step) {
        out += "<path d=\"M" + num(LEFT - 4) + " " + num(y_of(v)) + "H" + num(RIGHT) +
               "\" stroke=\"#eeeeee\"/>\n";
        out += text_at(LEFT - 6, y_of(v) + 4, num(v), "end");
    }
    const double time_step = tick_step(span, 8);
    for (double t = 0; t <= span + time_step / 1000; t += time_step) {
        out +=
            "<path d=\"M" + num(x_of(t)) + " " + num(CHART_BOTTOM) + "v4\" stroke=\"#888888\"/>\n";
        out += text_at(x_of(t), CHART_BOTTOM + 16, num(t), "middle");
    }
    out += text_at((LEFT + RIGHT) / 2, CHART_BOTTOM + 30, x_label, "middle");
    out += "</g>\n";

    // One path per value: each bucket's low and high, broken where no value was.
    for (std::size_t k = 0; k < 7; ++k) {
        std::string d;
        bool drawing = false;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            const auto &b = buckets_[i];
            if (!b.used)
                continue; // no frame in this stretch: the line goes on to the next
            if (!b.have_values) {
                drawing = false;
                continue;
            }
            const double x = x_of(static_cast<double>(i) * width_);
            d += (drawing ? "L" : "M") + num(x) + " " + num(y_of(b.low[k]));
            if (b.high[k] != b.low[k])
                d += "L" + num(x) + " " + num(y_of(b.high[k]));
            drawing = true;
        }
        out += "<path fill=\"none\" stroke=\"" + std::string(COLOURS[k]) +
               "\" stroke-width=\"1.5\" d=\"" + d + "\"/>\n";
    }

    // The legend, right of the chart.
    for (std::size_t k = 0; k < 7; ++k) {
        const double y = TOP + 4 + 18 * static_cast<double>(k);
        out += "<rect x=\"" + num(RIGHT + 16) + "\" y=\"" + num(y) +
               "\" width=\"14\" height=\"10\" fill=\"" + COLOURS[k] + "\"/>\n";
        out += text_at(RIGHT + 36, y + 9, "value " + std::to_string(k));
    }

    // The table as a heat map: a row per word, runs of one colour drawn as one cell.
    out += text_at(LEFT, HEAT_TOP - 8,
                   "table (words 0 to 31, " + num(table_low) + " dark to " + num(table_high) +
                       " light)");
    const std::size_t used = buckets_.size();
    const std::size_t columns = std::max<std::size_t>(
        1, std::min<std::size_t>(used, static_cast<std::size_t>(HEAT_COLUMNS)));
    std::vector<const Bucket *> column(columns, nullptr);
    for (std::size_t i = 0; i < used; ++i)
        if (buckets_[i].have_table)
            column[i * columns / used] = &buckets_[i];
    for (std::size_t c = 1; c < columns; ++c) // the table holds until a frame changes it
        if (!column[c])
            column[c] = column[c - 1];
    const double cell_width = (RIGHT - LEFT) / static_cast<double>(columns);
    const double table_span = std::max(1.0, table_high - table_low);
    for (std::size_t row = 0; row < 32; ++row) {
        const double y = HEAT_TOP + static_cast<double>(row) * CELL_HEIGHT;
        std::size_t c = 0;
        while (c < columns) {
            if (!column[c]) {
                ++c;
                continue;
            }
            const std::string colour =
                heat_colour((column[c]->table[row] - table_low) / table_span);
            std::size_t end = c + 1;
            while (end < columns && column[end] &&
                   heat_colour((column[end]->table[row] - table_low) / table_span) == colour)
                ++end;
            out += "<rect x=\"" + num(LEFT + static_cast<double>(c) * cell_width) + "\" y=\"" +
                   num(y) + "\" width=\"" + num(static_cast<double>(end - c) * cell_width + 0.5) +
                   "\" height=\"" + num(CELL_HEIGHT) + "\" fill=\"" + colour + "\"/>\n";
            c = end;
        }
    }
    out += text_at(LEFT - 6, HEAT_TOP + 8, "0", "end");
    out += text_at(LEFT - 6, HEAT_TOP + 32 * CELL_HEIGHT, "31", "end");
    return out + "</svg>\n";
}

} // namespace tool
