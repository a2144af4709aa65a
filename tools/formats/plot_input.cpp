/*
 * Turns JSON lines into frames, and a run of frames into gaps and the text that labels them.
 * JsonFrameLines::read fills a PlotFrame from one line and remembers the kind of time the first
 * frame line used, since later lines must agree with it. GapFinder::add compares a frame's number
 * with the one before and stores its time; finish then goes over the stored times, because the
 * median spacing is known only once the last frame is in. Both passes index gaps by the frame
 * before them, which lets one gap carry a number jump and a silence together.
 */
#include "formats/plot_input.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "formats/timestamps.hpp"

namespace tool {

namespace {

// The most a time may be from zero: past it, doubles lose the microseconds.
constexpr double MAX_SECONDS = 1e12;

std::string seconds_label(double s)
{
    // Precision falls as the value grows: 12.3 gives "12", 2.83 gives "2.8" and 0.254 gives
    // "0.25".
    char text[32];
    std::snprintf(text, sizeof text, s >= 10 ? "%.0f" : s >= 1 ? "%.1f" : "%.2g", s);
    return text;
}

bool read_words(const nlohmann::json &j, const char *key, std::uint16_t *out, std::size_t n)
{
    // A missing key and a null both return false and leave `out` alone; a present value of the
    // wrong shape throws instead. A throw part way leaves the earlier words written.
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return false;
    const auto refuse = [&] {
        throw std::invalid_argument(std::string("\"") + key + "\" is not " + std::to_string(n) +
                                    " whole numbers from 0 to 65535, nor null");
    };
    if (!it->is_array() || it->size() != n)
        refuse();
    for (std::size_t k = 0; k < n; ++k) {
        const auto &w = (*it)[k];
        // The type test must come first, as get would otherwise convert a fraction or a negative
        // number instead of refusing it.
        if (!w.is_number_unsigned() || w.get<std::uint64_t>() > 65535)
            refuse();
        out[k] = static_cast<std::uint16_t>(w.get<std::uint64_t>());
    }
    return true;
}

} // namespace

std::string count_text(unsigned long long n)
{
    std::string digits = std::to_string(n), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in where a multiple of three digits remains: for 5556, k = 1 leaves 3,
        // giving "5,556". Without k > 0, 123 would start with a comma.
        if (k > 0 && (digits.size() - k) % 3 == 0)
            out += ',';
        out += digits[k];
    }
    return out;
}

std::string PlotGap::label() const
{
    std::string out;
    if (dropped > 0)
        out = count_text(dropped) + (dropped == 1 ? " frame dropped" : " frames dropped");
    else if (renumbered)
        out = "frame numbers start again";
    if (silent)
        out += (out.empty() ? "" : ", ") + std::string("no data for ") + seconds_label(to - from) +
               " s";
    return out;
}

bool PlotGap::operator==(const PlotGap &o) const
{
    return after == o.after && from == o.from && to == o.to && dropped == o.dropped &&
           renumbered == o.renumbered && silent == o.silent;
}

std::string gaps_summary(const std::vector<PlotGap> &gaps)
{
    if (gaps.empty())
        return "";
    unsigned long long dropped = 0;
    std::size_t renumbered = 0, silent = 0;
    double quiet = 0;
    for (const auto &g : gaps) {
        dropped += g.dropped;
        renumbered += g.renumbered ? 1 : 0;
        // A silence that also lost frames is reported by its dropped count alone, so its seconds
        // stay out of the total. A silence where the numbering restarted counts under both
        // headings.
        if (g.silent && g.dropped == 0) {
            ++silent;
            quiet += g.to - g.from;
        }
    }
    std::string out = count_text(gaps.size()) + (gaps.size() == 1 ? " gap: " : " gaps: ");
    std::string parts;
    const auto part = [&parts](const std::string &p) { parts += (parts.empty() ? "" : "; ") + p; };
    if (dropped > 0)
        part(count_text(dropped) + (dropped == 1 ? " frame dropped" : " frames dropped"));
    if (silent > 0)
        part(seconds_label(quiet) + " s without data");
    if (renumbered > 0)
        part("frame numbers start again " + count_text(renumbered) +
             (renumbered == 1 ? " time" : " times"));
    return out + parts;
}

void GapFinder::add(const PlotFrame &frame)
{
    const std::size_t index = times_.size();
    // Both neighbours need a number, so a frame without one breaks the chain and the next is not
    // compared. After 7, a 10 means 2 dropped; a 7 or a 3 means renumbered.
    if (frame.number && last_number_ && index > 0 && *frame.number != *last_number_ + 1) {
        PlotGap gap;
        gap.after = index - 1;
        gap.from = times_.back();
        gap.to = frame.seconds;
        if (*frame.number > *last_number_)
            gap.dropped = *frame.number - *last_number_ - 1;
        else
            gap.renumbered = true;
        by_number_.push_back(gap);
    }
    last_number_ = frame.number;
    times_.push_back(frame.seconds);
}

std::vector<PlotGap> GapFinder::finish(bool timed)
{
    // These are already in order of `after`, since add appends them as frames come. They are moved
    // out, so call this once, after the last add.
    std::vector<PlotGap> gaps = std::move(by_number_);
    by_number_.clear();
    if (!timed || times_.size() < 2)
        return gaps;
    std::vector<double> spacings;
    // Equal or backward times are left out, or a burst of frames sharing one time could pull the
    // median down to zero.
    for (std::size_t k = 1; k < times_.size(); ++k)
        if (times_[k] > times_[k - 1])
            spacings.push_back(times_[k] - times_[k - 1]);
    if (spacings.empty())
        return gaps;
    // The lower middle is taken for an even count: index 1 of 4. nth_element reorders the
    // spacings, so the loop below works from times_ again.
    const auto middle = spacings.begin() + static_cast<std::ptrdiff_t>((spacings.size() - 1) / 2);
    std::nth_element(spacings.begin(), middle, spacings.end());
    const double median = *middle;
    for (std::size_t k = 1; k < times_.size(); ++k) {
        const double spacing = times_[k] - times_[k - 1];
        // Both limits must be met. With a median of 0.02 s, 0.15 s is no gap as it is under 0.2 s;
        // with 0.005 s, 0.06 s passes the first limit but not the 0.1 s floor.
        if (!(spacing > GAP_SPACINGS * median && spacing >= GAP_SECONDS))
            continue;
        // The binary search relies on gaps staying sorted by `after`; inserting at `at` keeps them
        // so.
        const auto at =
            std::lower_bound(gaps.begin(), gaps.end(), k - 1,
                             [](const PlotGap &g, std::size_t i) { return g.after < i; });
        if (at != gaps.end() && at->after == k - 1) {
            at->silent = true;
            continue;
        }
        PlotGap gap;
        gap.after = k - 1;
        gap.from = times_[k - 1];
        gap.to = times_[k];
        gap.silent = true;
        gaps.insert(at, gap);
    }
    return gaps;
}

bool JsonFrameLines::read(const std::string &line, unsigned long line_number, PlotFrame &frame)
{
    // A lone "\r" is what an empty line leaves when the input ends its lines with CRLF.
    if (line.empty() || line == "\r")
        return false;
    // With exceptions off, bad text comes back as a discarded value, which keeps the library's own
    // message out of the error.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded())
        throw NotFrameLine("it is not JSON");
    if (!j.is_object())
        throw NotFrameLine("it is not a JSON object");
    if (!j.contains("values") && !j.contains("table"))
        throw NotFrameLine("it has neither \"values\" nor \"table\"");
    // The caller may pass the same frame again, so what the last line left is cleared first.
    frame = PlotFrame{};
    frame.have_values = read_words(j, "values", frame.values.data(), frame.values.size());
    frame.have_table = read_words(j, "table", frame.table.data(), frame.table.size());
    const auto number = j.find("number");
    if (number != j.end() && !number->is_null()) {
        if (!number->is_number_unsigned())
            throw std::invalid_argument("\"number\" is not a whole number from 0");
        frame.number = number->get<std::uint64_t>();
    }

    const auto time = j.find("time");
    TimeKind kind = TimeKind::none;
    if (time != j.end() && time->is_number())
        kind = TimeKind::seconds;
    else if (time != j.end() && time->is_string())
        kind = TimeKind::wall;
    else if (time != j.end() && !time->is_null())
        throw std::invalid_argument("\"time\" is neither seconds nor an ISO 8601 time");
    // The first frame line settles the kind, "none" included. Until then timed() answers true.
    if (kind_ == TimeKind::unknown)
        kind_ = kind;
    if (kind != kind_)
        throw std::invalid_argument(
            kind == TimeKind::none    ? "it has no \"time\", as earlier lines do"
            : kind_ == TimeKind::none ? "it has a \"time\", as earlier lines do not"
                                      : "it mixes seconds and ISO 8601 times");
    if (kind == TimeKind::seconds) {
        frame.seconds = time->get<double>();
        if (!std::isfinite(frame.seconds) || std::fabs(frame.seconds) > MAX_SECONDS)
            throw std::invalid_argument("\"time\" is not a number of seconds below 10^12");
    } else if (kind == TimeKind::wall) {
        const auto wall = parse_iso8601(time->get<std::string>());
        if (!wall)
            throw std::invalid_argument("\"time\" is not an ISO 8601 time such as "
                                        "2026-12-15T01:06:41.123456Z");
        if (!have_wall_) {
            first_wall_ = *wall;
            have_wall_ = true;
        }
        // The first timed line lands at 0 and an earlier time comes out negative; a difference of
        // 1500000 gives 1.5 s.
        frame.seconds = static_cast<double>(*wall - first_wall_) / 1e6;
    } else {
        frame.seconds = static_cast<double>(line_number);
    }
    return true;
}

} // namespace tool
