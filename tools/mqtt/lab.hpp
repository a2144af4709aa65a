// The rigs listen has heard from, each with what a lab page shows of it: its
// state, its rate, the frames missing from its numbering, the time since its
// last frame and its latest records. Bounded: past `max_rigs`, a new rig is
// refused (and every message of it counted by the caller).
//
// Fed from one thread (the broker's); snapshot() may be called from any
// other (a web view) at the same time.
#ifndef ZORVANE_TOOLS_LAB_HPP
#define ZORVANE_TOOLS_LAB_HPP

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "mqtt/rig_messages.hpp"

namespace tool {

// What a frame's number says about the frames before it.
enum class FrameOrder {
    first,     // the first frame heard from the rig
    next,      // one above the last
    gap,       // further on: `missing` frames never came
    restart,   // back to 1 (or far back): the rig began a new session
    duplicate, // one already shown (a broker sends a message again after a reconnection)
};

// A publisher may skip 2^53 numbers at each of endless restarts: the counts
// of frames missing stop here rather than wrap round to a small number (or
// to none), and rigs' counts and frames added to them stay below it too.
constexpr unsigned long long MISSING_MAX = 1ULL << 62;

inline unsigned long long add_missing(unsigned long long a, unsigned long long b)
{
    return b >= MISSING_MAX - a ? MISSING_MAX : a + b;
}

struct RigView {
    std::string name;
    RigState state = RigState::unknown;
    unsigned long long frames = 0;  // shown
    unsigned long long missing = 0; // frames the numbering skipped, at most MISSING_MAX
    double per_second = 0;          // over the last second or so
    std::optional<double> seconds_since_frame;
    unsigned long long number = 0; // the last frame's
    std::optional<port_values> values;
    std::optional<port_table> table;
};

class Lab {
public:
    explicit Lab(std::size_t max_rigs) : max_rigs_(max_rigs) {}

    // Whether messages of `rig` are taken: true for a rig already tracked, or
    // one there is room for (it is then tracked from now on).
    bool admit(const std::string &rig);
    bool full() const { return full_; }
    std::size_t max_rigs() const { return max_rigs_; }

    // A frame of an admitted rig. `missing` is set for a gap.
    FrameOrder frame(const std::string &rig, const FrameMessage &m, Clock::time_point now,
                     unsigned long long &missing);

    // A status of an admitted rig; true when its state changed.
    bool status(const std::string &rig, RigState state);

    std::vector<RigView> snapshot(Clock::time_point now);

    // Rigs with frames missing, for the summary.
    std::vector<RigView> with_missing();
    unsigned long long frames() const { return frames_; }
    std::size_t rigs();

private:
    struct Rig {
        RigView view;
        std::optional<Clock::time_point> last_frame;
        Clock::time_point rate_since{};
        unsigned long long frames_at_rate = 0;
    };

    const std::size_t max_rigs_;
    bool full_ = false;
    unsigned long long frames_ = 0;
    std::mutex mutex_;
    std::map<std::string, Rig> rigs_;
};

} // namespace tool

#endif
