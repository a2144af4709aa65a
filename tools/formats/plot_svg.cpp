/*
 * Draws a session of seven values and an optional 32-word table as one SVG, with a line chart
 * above and a heat map below. PlotBuilder::add folds frames into a growing list of time buckets,
 * and once a frame would need more than MAX_BUCKETS the buckets are merged in pairs and their
 * width doubles. Gaps are kept apart as they were given and are placed on the buckets only when
 * svg runs. The drawing reads the buckets without changing them, first for the value ranges and
 * then for the lines, heat map and colour bar. Text goes through xml_text, which makes arbitrary
 * bytes fit for XML.
 */
#include "formats/plot_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tool {

namespace {

constexpr std::size_t MAX_BUCKETS = 1600; // two per pixel column at most, after a halving
constexpr double WIDTH = 1000, LEFT = 70, RIGHT = 870, TOP = 62, CHART_BOTTOM = 350;
// At the full 200 columns a heat map column is 4 pixels wide, as the chart spans 800.
constexpr double HEAT_TOP = 412, CELL_HEIGHT = 6, HEAT_COLUMNS = 200;
constexpr double HEAT_BOTTOM = HEAT_TOP + 32 * CELL_HEIGHT;
constexpr double MIN_GAP_WIDTH = 2; // a gap narrower than a pixel still shows
const char *const COLOURS[7] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                "#9467bd", "#8c564b", "#e377c2"};
const char *const GAP_FILL = "#f6d5d5";
const char *const GAP_TEXT = "#b22222";

// A coordinate, to a tenth of a pixel.
std::string num(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", x);
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s == "-0" ? "0" : s;
}

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks.
double tick_step(double span, int count)
{
    // A zero span has no logarithm to work from, so the step is simply 1.
    if (span <= 0)
        return 1;
    const double rough = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double m : {1.0, 2.0, 5.0})
        if (rough <= m * power)
            return m * power;
    return 10 * power;
}

// A tick's label with the decimals its step needs: 0.02 steps show 0.06.
std::string tick_text(double v, double step)
{
    // A step of 0.02 gives 1.7, rounded up to 2 decimals; steps of 1 or more give none. The 1e-9
    // keeps a rounding error in the logarithm of 0.1 from adding a second decimal.
    const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    if (s.find_first_not_of("-0.") == std::string::npos)
        s.erase(0, s[0] == '-' ? 1 : 0); // no "-0"
    return s;
}

// A perceptually even ramp from dark blue through green to yellow.
std::string heat_colour(double f)
{
    static const double stops[5][3] = {
        {68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
    f = std::clamp(f, 0.0, 1.0) * 4;
    // The cap at 3 lets f = 1 use the last pair of stops with t = 1 instead of reading past the
    // table. At f = 0.5, k is 2 and t is 0, which gives the middle stop, #21918c.
    const int k = std::min(3, static_cast<int>(f));
    const double t = f - k;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x",
                  static_cast<unsigned>(stops[k][0] + t * (stops[k + 1][0] - stops[k][0])),
                  static_cast<unsigned>(stops[k][1] + t * (stops[k + 1][1] - stops[k][1])),
                  static_cast<unsigned>(stops[k][2] + t * (stops[k + 1][2] - stops[k][2])));
    return text;
}

// Only `text` is escaped; `extra` is put into the tag unchanged and must begin with a space.
std::string text_at(double x, double y, const std::string &text, const char *anchor = "start",
                    const std::string &extra = "")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\"" +
           extra + ">" + xml_text(text) + "</text>\n";
}

std::string rect(double x, double y, double w, double h, const std::string &fill)
{
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" +
           num(h) + "\" fill=\"" + fill + "\"/>\n";
}

// Text turned to read upwards, centred on (x, y).
std::string upright_label(double x, double y, const std::string &text)
{
    return text_at(x, y, text, "middle",
                   " transform=\"rotate(-90 " + num(x) + " " + num(y) + ")\"");
}

// The next code point of UTF-8 `s` at `at`, moving `at` past it; -1 for a
// byte that starts no well-formed sequence (overlong forms and surrogates
// included), which moves one byte.
long next_code_point(const std::string &s, std::size_t &at)
{
    const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(at);
    if (b < 0x80)
        return s[at++];
    // How many bytes follow the first. C0 and C1 could only begin overlong forms, and F5 upwards
    // would pass U+10FFFF, so they are refused here along with stray continuation bytes.
    const int extra = b >= 0xC2 && b <= 0xDF   ? 1
                      : b >= 0xE0 && b <= 0xEF ? 2
                      : b >= 0xF0 && b <= 0xF4 ? 3
                                               : -1;
    // Also refuses a sequence cut short by the end of the string, before its missing bytes are
    // read.
    if (extra < 0 || at + static_cast<std::size_t>(extra) >= s.size()) {
        ++at;
        return -1;
    }
    // The mask keeps the first byte's payload: 5, 4 or 3 bits for 1, 2 or 3 following bytes. E2 82
    // AC gives 2, then 0x82, then 0x20AC.
    long cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(at + static_cast<std::size_t>(k));
        // Moves past the first byte alone, so the byte that broke the sequence is looked at afresh
        // and may start a valid character.
        if ((c & 0xC0) != 0x80) {
            ++at;
            return -1;
        }
        cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by `extra`. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    const long least[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++at;
        return -1;
    }
    at += static_cast<std::size_t>(extra) + 1;
    return cp;
}

} // namespace

// The result is well-formed UTF-8 whatever the input, with one U+FFFD for each byte or character
// that is refused. Both kinds of quote are escaped, so it can stand in an attribute as well as
// between tags.
std::string xml_text(const std::string &text)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Remembers where the character began, so that an ordinary one is copied as its original
        // bytes without being encoded again.
        const std::size_t begin = at;
        const long cp = next_code_point(text, at);
        // What XML 1.0 allows, less the C0 and C1 controls that it merely tolerates.
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp < 0x7F) ||
                             (cp > 0x9F && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                             cp >= 0x10000;
        if (!allowed)
            out += "\xEF\xBF\xBD"; // U+FFFD
        else if (cp == '&')
            out += "&amp;";
        else if (cp == '<')
            out += "&lt;";
        else if (cp == '>')
            out += "&gt;";
        else if (cp == '"')
            out += "&quot;";
        else if (cp == '\'')
            out += "&apos;";
        else
            out.append(text, begin, at - begin);
    }
    return out;
}

// Values and table are merged separately, as a frame may carry one without the other. Where this
// side has none yet, the other's numbers are taken as they are, so the arrays' initial contents
// never enter a minimum or maximum.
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
        for (std::size_t k = 0; k < 32; ++k) {
            table_low[k] =
                have_table ? std::min(table_low[k], later.table_low[k]) : later.table_low[k];
            table_high[k] =
                have_table ? std::max(table_high[k], later.table_high[k]) : later.table_high[k];
        }
        have_table = true;
    }
}

// Works in place, as slot k / 2 is never ahead of the pair being read. With an odd count the last
// bucket moves down alone: 5 buckets become 3.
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

// Returns MAX_BUCKETS for a time that does not fit at the current width. The test is made on the
// double, because converting one too large for the integer type is undefined. Times before the
// first frame go to bucket 0.
std::size_t PlotBuilder::bucket_of(double seconds) const
{
    const double index = std::max(0.0, seconds - first_) / width_;
    return index >= static_cast<double>(MAX_BUCKETS) ? MAX_BUCKETS
                                                     : static_cast<std::size_t>(index);
}

// Either pointer may be null for a frame without that part; otherwise `values` must point to 7
// numbers and `table` to 32.
void PlotBuilder::add(double seconds, const std::uint16_t *values, const std::uint16_t *table)
{
    if (frames_++ == 0)
        first_ = last_ = seconds;
    last_ = std::max(last_, seconds);
    std::size_t index = bucket_of(seconds);
    // The index has to be worked out again after each halving, since the width has doubled and the
    // buckets have moved.
    while (index >= MAX_BUCKETS) {
        halve();
        index = bucket_of(seconds);
    }
    // Grows just as far as this frame needs. Buckets skipped on the way stay unused, which svg()
    // tells apart from frames that came without values.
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
        std::copy(table, table + 32, frame.table_low.begin());
        std::copy(table, table + 32, frame.table_high.begin());
    }
    buckets_[index].take(frame);
}

// A gap that ends before it starts is kept with no width. Gaps should be added in time order,
// because svg() compares each band and label only with the one before.
void PlotBuilder::add_gap(double from, double to, std::string label)
{
    gaps_.push_back({from, std::max(from, to), std::move(label)});
}

std::string PlotBuilder::svg(const std::string &title, const std::string &subtitle,
                             const std::string &x_label) const
{
    // Frames all at one instant are drawn in the middle, under one tick.
    const bool instant = last_ == first_;
    // At least one bucket wide, so that x_of does not divide by zero when the frames share one
    // instant.
    const double span = std::max(last_ - first_, width_);
    const double shift = instant ? span / 2 : 0;
    // The ranges start inside out, so the first number seen replaces both ends. A range still
    // inside out after the loop means that nothing was seen, which is how have_table is found.
    double low = 65535, high = 0, table_low = 65535, table_high = 0;
    for (const auto &b : buckets_) {
        if (b.have_values)
            for (std::size_t k = 0; k < 7; ++k) {
                low = std::min<double>(low, b.low[k]);
                high = std::max<double>(high, b.high[k]);
            }
        if (b.have_table)
            for (std::size_t k = 0; k < 32; ++k) {
                table_low = std::min<double>(table_low, b.table_low[k]);
                table_high = std::max<double>(table_high, b.table_high[k]);
            }
    }
    const bool have_table = table_low <= table_high;
    if (low > high)
        low = 0, high = 1;
    // Values are whole numbers, so steps below 1 are not used. A range of 103 to 987 gives a step
    // of 200 and an axis from 0 to 1000.
    const double value_step = std::max(1.0, tick_step(high - low, 5));
    low = std::floor(low / value_step) * value_step;
    // Keeps the axis at least one step tall: a session steady at 500 gets 500 to 501, and y_of has
    // no zero to divide by.
    high = std::max(low + value_step, std::ceil(high / value_step) * value_step);
    // Takes a time relative to first_, not an absolute one, so gap times have first_ subtracted
    // before the call.
    const auto x_of = [&](double t) { return LEFT + ((t + shift) / span) * (RIGHT - LEFT); };
    const auto y_of = [&](double v) {
        return CHART_BOTTOM - (v - low) / (high - low) * (CHART_BOTTOM - TOP);
    };
    const double height = have_table ? HEAT_BOTTOM + 46 : CHART_BOTTOM + 80;

    // Where the lines break: after the bucket holding each gap's start.
    std::vector<bool> break_after(buckets_.size() + 1, false);
    for (const auto &g : gaps_)
        break_after[std::min(bucket_of(g.from), buckets_.size())] = true;
    // Each gap's band, at least MIN_GAP_WIDTH wide; bands that touch are
    // drawn as one, so a link that drops a frame now and then does not swell
    // the picture.
    std::vector<std::pair<double, double>> bands;
    for (const auto &g : gaps_) {
        // Times that went backwards put a gap's start before the first frame.
        const double x0 = std::clamp(x_of(g.from - first_), LEFT, RIGHT);
        const double x1 = std::clamp(x_of(g.to - first_), LEFT, RIGHT);
        // A narrow band is widened about its centre: one from 100 to 100.5 becomes 99.25 to
        // 101.25.
        const double w = std::max(MIN_GAP_WIDTH, x1 - x0);
        const double left = (x0 + x1 - w) / 2, right = left + w;
        if (!bands.empty() && left <= bands.back().second + 1)
            bands.back().second = std::max(bands.back().second, right);
        else
            bands.emplace_back(left, right);
    }
    // Leaves its group open so that the caller can add labels to it; each caller must write the
    // closing tag.
    const auto gap_bands = [&](double top, double bottom) {
        std::string drawn = "<g class=\"gaps\">\n";
        for (const auto &b : bands)
            drawn += rect(b.first, top, b.second - b.first, bottom - top, GAP_FILL);
        return drawn;
    };

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      num(WIDTH) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(WIDTH) +
                      " " + num(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    out += text_at(LEFT, 20, title, "start", " font-size=\"14\"");
    if (!subtitle.empty())
        out += text_at(LEFT, 38, subtitle, "start", std::string(" fill=\"") + GAP_TEXT + "\"");

    // Gaps beneath the lines, labelled above the chart where there is room.
    double labels_end = 0;
    out += gap_bands(TOP, CHART_BOTTOM);
    for (const auto &g : gaps_) {
        // An estimate of the label's width, at 5.6 pixels a byte in size 10 type, used to keep
        // labels on the picture and off each other.
        const double w = 5.6 * static_cast<double>(g.label.size());
        const double centre = (x_of(g.from - first_) + x_of(g.to - first_)) / 2;
        const double x = std::clamp(centre - w / 2, LEFT, WIDTH - 8 - w);
        if (x < labels_end)
            continue; // the subtitle counts them all
        out += text_at(x, TOP - 6, g.label, "start",
                       std::string(" font-size=\"10\" fill=\"") + GAP_TEXT + "\"");
        labels_end = x + w + 8;
    }
    out += "</g>\n";

    // Axes and ticks.
    out += "<g stroke=\"#888888\" stroke-width=\"1\" fill=\"none\">\n<path d=\"M" + num(LEFT) +
           " " + num(TOP) + "V" + num(CHART_BOTTOM) + "H" + num(RIGHT) + "\"/>\n</g>\n";
    out += "<g class=\"value-axis\" fill=\"#333333\">\n";
    for (int i = 0;; ++i) {
        const double v = low + i * value_step;
        // The half step of slack makes sure the top tick is drawn even if rounding puts it
        // slightly above `high`.
        if (v > high + value_step / 2)
            break;
        out += "<path d=\"M" + num(LEFT - 4) + " " + num(y_of(v)) + "H" + num(RIGHT) +
               "\" stroke=\"#eeeeee\"/>\n";
        out += text_at(LEFT - 6, y_of(v) + 4, tick_text(v, value_step), "end");
    }
    out += upright_label(16, (TOP + CHART_BOTTOM) / 2, "value") + "</g>\n";
    const double time_step = tick_step(span, 8);
    // Drawn under the chart and again under the heat map, so both share one time scale. When the
    // frames share one instant there is a single tick, labelled 0.
    const auto time_ticks = [&](double axis) {
        std::string ticks = "<g class=\"time-axis\" fill=\"#333333\">\n";
        for (int i = 0;; ++i) {
            const double t = i * time_step;
            if (t > span + time_step / 1000 || (instant && i > 0))
                break;
            ticks += "<path d=\"M" + num(x_of(t)) + " " + num(axis) + "v4\" stroke=\"#888888\"/>\n";
            ticks += text_at(x_of(t), axis + 16, tick_text(t, instant ? 1 : time_step), "middle");
        }
        return ticks + text_at((LEFT + RIGHT) / 2, axis + 30, x_label, "middle") + "</g>\n";
    };
    out += time_ticks(CHART_BOTTOM);

    // One path per value through each bucket's low and high, going on over
    // buckets no frame fell in, broken where no value was and at gaps. A
    // stretch of one bucket is a point, drawn as a dot.
    for (std::size_t k = 0; k < 7; ++k) {
        std::string d, dots;
        // Counts what has been drawn since the last break: 0 makes the next point start with a
        // move, and exactly 1 means no stroke was made, so a dot is needed.
        std::size_t points = 0;
        double last_x = 0, last_y = 0;
        const auto end_stretch = [&] {
            if (points == 1)
                dots += "<circle class=\"dot\" cx=\"" + num(last_x) + "\" cy=\"" + num(last_y) +
                        "\" r=\"2.5\" fill=\"" + COLOURS[k] + "\"/>\n";
            points = 0;
        };
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            const auto &b = buckets_[i];
            // A bucket whose frames had no values ends the stretch, while an unused bucket matches
            // neither branch and lets the line go on.
            if (b.used && !b.have_values) {
                end_stretch();
            } else if (b.have_values) {
                const double x = x_of(static_cast<double>(i) * width_);
                d += (points > 0 ? "L" : "M") + num(x) + " " + num(y_of(b.low[k]));
                if (b.high[k] != b.low[k]) {
                    d += "L" + num(x) + " " + num(y_of(b.high[k]));
                    ++points; // a stroke already
                }
                ++points;
                last_x = x, last_y = y_of(b.low[k]);
            }
            // Tested after the bucket is drawn, since the gap starts within it and its point
            // belongs to the stretch before.
            if (break_after[i])
                end_stretch();
        }
        // Closes the last stretch, which would otherwise lose its dot if it had a single point.
        end_stretch();
        out += "<path class=\"line\" fill=\"none\" stroke=\"" + std::string(COLOURS[k]) +
               "\" stroke-width=\"1.5\" d=\"" + d + "\"/>\n" + dots;
    }

    // The legend, right of the chart.
    for (std::size_t k = 0; k < 7; ++k) {
        const double y = TOP + 4 + 18 * static_cast<double>(k);
        out += rect(RIGHT + 16, y, 14, 10, COLOURS[k]);
        out += text_at(RIGHT + 36, y + 9, "value " + std::to_string(k));
    }

    if (!have_table) {
        out += text_at(LEFT, CHART_BOTTOM + 62,
                       "No table arrived in this session, so there is no heat map.");
        return out + "</svg>\n";
    }

    // The table as a heat map: a row per word, a column per stretch of time,
    // each cell's upper half the highest value in it and its lower half the
    // lowest; runs of one colour drawn as one cell.
    out += text_at(LEFT, HEAT_TOP - 8,
                   "table: word 0 at the top; each cell's upper half is the word's highest value "
                   "in that time, its lower half the lowest");
    // Not zero here, because a table was seen and so at least one bucket exists.
    const std::size_t used = buckets_.size();
    const std::size_t columns = std::max<std::size_t>(
        1, std::min<std::size_t>(used, static_cast<std::size_t>(HEAT_COLUMNS)));
    std::vector<Bucket> column(columns);
    std::vector<bool> column_break(columns, false);
    for (std::size_t i = 0; i < used; ++i) {
        // Spreads the buckets evenly by whole-number division: with 300 buckets and 200 columns,
        // buckets 0 and 1 go to column 0, 2 to column 1, and 3 and 4 to column 2. As there are
        // never more columns than buckets, each column gets at least one.
        column[i * columns / used].take(buckets_[i]);
        if (break_after[i])
            column_break[i * columns / used] = true;
    }
    // The table holds until a frame changes it, over stretches no frame fell
    // in, but not across a gap.
    for (std::size_t c = 1; c < columns; ++c)
        if (!column[c].used && !column_break[c - 1]) {
            column[c] = column[c - 1];
            column[c].used = false;
        }
    const double cell_width = (RIGHT - LEFT) / static_cast<double>(columns);
    // A table with one value throughout would give a zero span; with 1 instead, it is drawn in the
    // darkest colour.
    const double table_span = std::max(1.0, table_high - table_low);
    const auto colour_of = [&](double w) { return heat_colour((w - table_low) / table_span); };
    // Gaps beneath the cells: a column holding frames either side of one
    // stays in sight.
    out += gap_bands(HEAT_TOP, HEAT_BOTTOM) + "</g>\n<g class=\"heat-map\">\n";
    for (std::size_t row = 0; row < 32; ++row) {
        const double y = HEAT_TOP + static_cast<double>(row) * CELL_HEIGHT;
        // Joins the upper and lower colours into one string, so a single comparison tells whether
        // two columns look the same in this row.
        const auto colours = [&](std::size_t c) {
            return colour_of(column[c].table_high[row]) + colour_of(column[c].table_low[row]);
        };
        std::size_t c = 0;
        while (c < columns) {
            if (!column[c].have_table) {
                ++c;
                continue;
            }
            const std::string pair = colours(c);
            std::size_t end = c + 1;
            while (end < columns && column[end].have_table && colours(end) == pair)
                ++end;
            const double x = LEFT + static_cast<double>(c) * cell_width;
            // The extra half pixel overlaps the next cell and hides the seam that smoothing would
            // leave between them.
            const double w = static_cast<double>(end - c) * cell_width + 0.5;
            const std::string upper = pair.substr(0, 7), lower = pair.substr(7);
            if (upper == lower) {
                out += rect(x, y, w, CELL_HEIGHT, upper);
            } else {
                out += rect(x, y, w, CELL_HEIGHT / 2, upper);
                out += rect(x, y + CELL_HEIGHT / 2, w, CELL_HEIGHT / 2, lower);
            }
            c = end;
        }
    }
    out += "</g>\n<g fill=\"#333333\">\n";
    for (const int word : {0, 8, 16, 24, 31})
        out += text_at(LEFT - 6, HEAT_TOP + (word + 0.5) * CELL_HEIGHT + 4, std::to_string(word),
                       "end");
    out += upright_label(16, (HEAT_TOP + HEAT_BOTTOM) / 2, "word");
    out += "</g>\n" + time_ticks(HEAT_BOTTOM);

    // The colour bar: the table's lowest value at the bottom, its highest at the top.
    out += "<g class=\"colour-bar\" fill=\"#333333\">\n";
    constexpr int SLICES = 48;
    const double slice = (HEAT_BOTTOM - HEAT_TOP) / SLICES;
    // Each slice is 4 pixels tall and takes the colour at its middle, overlapping the slice above
    // it by half a pixel against seams.
    for (int s = 0; s < SLICES; ++s)
        out += rect(RIGHT + 16, HEAT_BOTTOM - (s + 1) * slice, 14, slice + 0.5,
                    heat_colour((s + 0.5) / SLICES));
    // Uses the same table_low and table_span as colour_of, so a tick stands beside the colour its
    // value has in the map.
    const auto bar_y = [&](double w) {
        return HEAT_BOTTOM - (w - table_low) / table_span * (HEAT_BOTTOM - HEAT_TOP);
    };
    const double bar_step = std::max(1.0, tick_step(table_high - table_low, 4));
    // The lowest and highest values are labelled whatever they are, and round values are added
    // between them where they fit.
    std::vector<double> bar_ticks{table_low};
    if (table_high > table_low)
        bar_ticks.push_back(table_high);
    for (int i = 0;; ++i) {
        const double w = std::ceil(table_low / bar_step) * bar_step + i * bar_step;
        if (w > table_high)
            break;
        // Leaves out round values within 14 pixels of either end, where the labels would collide.
        // For a table from 0 to 1000 the step is 500: 0 and 1000 are dropped as repeats of the
        // ends, and 500, 96 pixels from both, is kept.
        if (std::fabs(bar_y(w) - bar_y(table_low)) >= 14 &&
            std::fabs(bar_y(w) - bar_y(table_high)) >= 14)
            bar_ticks.push_back(w);
    }
    for (const double w : bar_ticks) {
        out +=
            "<path d=\"M" + num(RIGHT + 30) + " " + num(bar_y(w)) + "h4\" stroke=\"#888888\"/>\n";
        out += text_at(RIGHT + 36, bar_y(w) + 4, tick_text(w, bar_step));
    }
    out += text_at(RIGHT + 16, HEAT_TOP - 8, "value");
    out += "</g>\n";
    return out + "</svg>\n";
}

} // namespace tool
