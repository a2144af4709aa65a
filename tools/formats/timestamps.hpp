// Frame times: microseconds on the monotonic clock since a session began,
// shown as seconds since the first byte read, or (--time absolute) as UTC
// wall-clock time in ISO 8601, anchored to the wall clock once per session.
#ifndef ZORVANE_TOOLS_TIMESTAMPS_HPP
#define ZORVANE_TOOLS_TIMESTAMPS_HPP

#include <cstdint>
#include <optional>
#include <string>

namespace tool {

enum class TimeStyle { relative, absolute };

// Microseconds since the Unix epoch, now, from the wall clock.
std::int64_t wall_clock_micros();

// "2026-12-15T01:06:41.123456Z".
std::string iso8601(std::int64_t micros_since_epoch);

// The inverse of iso8601, for exactly that form; nullopt for anything else.
std::optional<std::int64_t> parse_iso8601(const std::string &text);

// "12.000345": whole seconds and six decimals; "-0.007050" below zero. A
// number in JSON's and CSV's sense for every count.
std::string seconds_text(std::int64_t micros);

// How one session's frames are timed: `wall_start` is the wall clock at the
// session's time zero; relative times count from the first byte read.
class FrameClock {
public:
    FrameClock(TimeStyle style, std::int64_t wall_start) : style_(style), wall_start_(wall_start) {}

    // A read arrived `micros` after time zero. The first one starts the
    // relative times.
    void read_at(std::int64_t micros)
    {
        if (!first_read_)
            first_read_ = micros;
        last_read_ = micros;
    }

    // The time of the frame that the latest read completed.
    std::string frame_time() const { return time_at(last_read_); }

    // The time of a frame completed by the read at `micros` after time zero.
    std::string time_at(std::int64_t micros) const
    {
        if (style_ == TimeStyle::absolute)
            return iso8601(wall_start_ + micros);
        return seconds_text(micros - first_read_.value_or(micros));
    }

    TimeStyle style() const { return style_; }

private:
    TimeStyle style_;
    std::int64_t wall_start_;
    std::optional<std::int64_t> first_read_;
    std::int64_t last_read_ = 0;
};

} // namespace tool

#endif
