/*
 * Keeps one record per rig name and turns the number stamped on each frame into a verdict on what
 * came before it. A name has to pass admit() before frame() or status(), since those two index the
 * map directly and would add a rig past the bound. The map is read and written under one mutex,
 * and the methods that return views hand out copies, so a caller on another thread holds nothing
 * that points into it.
 */
#include "mqtt/lab.hpp"

namespace tool {

namespace {

// A number this far below the last is a new session, not a late copy.
constexpr unsigned long long REDELIVERY_WINDOW = 100000;
constexpr auto RATE_WINDOW = std::chrono::seconds(1);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

bool Lab::admit(const std::string &rig)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (rigs_.count(rig))
        return true;
    if (rigs_.size() >= max_rigs_) {
        full_ = true;
        return false;
    }
    rigs_[rig].view.name = rig;
    return true;
}

FrameOrder Lab::frame(const std::string &rig, const FrameMessage &m, Clock::time_point now,
                      unsigned long long &missing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Rig &r = rigs_[rig];
    RigView &v = r.view;
    // With the last number at 10, 11 is next, 15 is a gap with 4 missing, 1 is a restart and 8 is
    // a duplicate, which returns before any count or record changes.
    const unsigned long long n = m.stamp.number;
    FrameOrder order = FrameOrder::next;
    missing = 0;
    if (v.frames == 0)
        order = FrameOrder::first;
    else if (n == v.number + 1)
        order = FrameOrder::next;
    else if (n > v.number)
        order = FrameOrder::gap, missing = n - v.number - 1;
    else if (n == 1 || v.number - n > REDELIVERY_WINDOW)
        order = FrameOrder::restart;
    else
        return FrameOrder::duplicate;
    if (order == FrameOrder::first)
        r.rate_since = now;
    v.missing = add_missing(v.missing, missing);
    v.number = n;
    ++v.frames;
    ++frames_;
    if (m.values)
        v.values = m.values;
    if (m.table)
        v.table = m.table;
    r.last_frame = now;
    // The rate is worked out again once a full window has passed: 50 frames over 1.25 s give 40
    // per second, and the next window starts from this frame.
    if (now - r.rate_since >= RATE_WINDOW) {
        v.per_second =
            static_cast<double>(v.frames - r.frames_at_rate) / seconds(now - r.rate_since);
        r.rate_since = now;
        r.frames_at_rate = v.frames;
    }
    return order;
}

bool Lab::status(const std::string &rig, RigState state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    RigView &v = rigs_[rig].view;
    const bool changed = v.state != state;
    v.state = state;
    return changed;
}

std::vector<RigView> Lab::snapshot(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RigView> views;
    for (auto &entry : rigs_) {
        Rig &r = entry.second;
        // A copy: the age and the zeroed rate go to the caller, and the stored view stays as
        // frame() left it.
        RigView v = r.view;
        if (r.last_frame) {
            v.seconds_since_frame = seconds(now - *r.last_frame);
            // A rig gone quiet has no rate, however fast it was.
            if (now - *r.last_frame >= 2 * RATE_WINDOW)
                v.per_second = 0;
        }
        views.push_back(std::move(v));
    }
    return views;
}

std::vector<RigView> Lab::with_missing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RigView> views;
    for (const auto &entry : rigs_)
        if (entry.second.view.missing > 0)
            views.push_back(entry.second.view);
    return views;
}

std::size_t Lab::rigs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rigs_.size();
}

} // namespace tool
