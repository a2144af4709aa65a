// The live screen of sbus --read: what the bus carries now, one bar per
// channel, the flags lit when set, and how regularly the frames come.
#ifndef ZORVANE_TOOLS_SBUS_SCREEN_HPP
#define ZORVANE_TOOLS_SBUS_SCREEN_HPP

#include <cmath>
#include <cstdint>
#include <string>

#include "formats/sbus_frames.hpp"

namespace tool {

// The spacing of frames: their count, mean and standard deviation (the
// jitter), from the time between each frame and the one before.
class PeriodStats {
public:
    void add(std::int64_t micros)
    {
        const double x = static_cast<double>(micros);
        ++count_;
        sum_ += x;
        squares_ += x * x;
    }
    unsigned long long count() const { return count_; }
    double mean_ms() const { return count_ ? sum_ / static_cast<double>(count_) / 1000 : 0; }
    double jitter_ms() const
    {
        if (count_ < 2)
            return 0;
        const double n = static_cast<double>(count_);
        const double variance = (squares_ - sum_ * sum_ / n) / (n - 1);
        return variance > 0 ? std::sqrt(variance) / 1000 : 0;
    }

private:
    unsigned long long count_ = 0;
    double sum_ = 0, squares_ = 0;
};

struct SbusScreenStatus {
    std::string source; // the port and its settings, or the input's name
    unsigned long long frames = 0, skipped = 0, frames_lost = 0, failsafes = 0;
    double frames_per_second = 0;
    PeriodStats period;             // over the last second, where measured
    double seconds_since_frame = 0; // meaningful once a frame has arrived
    std::string notice;             // a warning, or empty
    unsigned columns = 80;
    unsigned rows = 24;
};

// The whole screen, drawn from the top-left corner as the monitor's is, each
// line cleared to its end and none reaching the last column. `latest` is
// null until a frame has arrived.
std::string sbus_screen(const SbusScreenStatus &status, const SbusFrame *latest);

} // namespace tool

#endif
