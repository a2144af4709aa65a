// The one clock the tool keeps time with, and a time limit for waits made in
// slices: how long, whether it has passed, and how long the next slice may
// be are worked out here, above every system's own way of waiting.
#ifndef ZORVANE_TOOLS_CLOCK_HPP
#define ZORVANE_TOOLS_CLOCK_HPP

#include <chrono>

namespace tool {

using Clock = std::chrono::steady_clock;

// A limit that starts when made; restart() gives it its full length again
// (a write that makes progress earns a fresh one).
class Timeout {
public:
    explicit Timeout(std::chrono::milliseconds limit) : limit_(limit), end_(Clock::now() + limit) {}

    void restart() { end_ = Clock::now() + limit_; }

    bool expired() const { return Clock::now() >= end_; }

    // Whole milliseconds left, at most `slice`, 0 once expired: how long the
    // next wait may take before the limit and the stop flag are looked at
    // again.
    int ms_left(int slice) const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return static_cast<int>(left <= 0 ? 0 : left < slice ? left : slice);
    }

private:
    std::chrono::milliseconds limit_;
    Clock::time_point end_;
};

} // namespace tool

#endif
