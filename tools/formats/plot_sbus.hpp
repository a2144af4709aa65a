// An SBUS session drawn as one self-contained SVG: the 16 channels, each in
// a strip of its own on the bus's scale (0-2047), over time, with the
// stretches where the receiver said failsafe shaded across every strip and
// those with frame lost marked beneath. As for the device's plot, frames are
// gathered into time buckets keeping each channel's low and high, so the
// picture stays bounded however long the session and a one-frame spike stays
// in sight; a gap in the frames breaks the traces and is marked.
#ifndef ZORVANE_TOOLS_PLOT_SBUS_HPP
#define ZORVANE_TOOLS_PLOT_SBUS_HPP

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formats/plot_input.hpp"
#include "formats/sbus_frames.hpp"

namespace tool {

class SbusPlot {
public:
    // One frame, the `number`th, at `seconds`.
    void add(unsigned long long number, double seconds, const SbusFrame &frame);

    unsigned long long frames() const { return frames_; }

    // The whole SVG document; `title` is plain text.
    std::string svg(const std::string &title);

private:
    struct Bucket {
        bool used = false;
        double first = 0, last = 0; // the times of its first and last frames
        std::array<std::uint16_t, SBUS_CHANNELS> low{}, high{}, end{};
        bool frame_lost = false;
        void take(const Bucket &later);
    };
    void halve();
    void note_failsafe(double seconds, bool failsafe);

    std::vector<Bucket> buckets_;
    // Failsafe stretches: from a frame with failsafe to the next frame
    // without; those closer than a bucket are one, so they stay few.
    std::vector<std::pair<double, double>> failsafe_runs_;
    bool in_failsafe_ = false;
    GapFinder gaps_;
    double first_ = 0, width_ = 0.001;
    unsigned long long frames_ = 0, failsafes_ = 0, frames_lost_ = 0;
};

// Whether a plot input's start (a recording's first line, or a first line
// of JSON) is an SBUS session: a recording of an SBUS line, or sbus --read
// --json's lines.
bool is_sbus_plot_start(const std::string &start);

// Reads the rest of an SBUS session (a recording of the line, or JSON lines
// of sbus --read --json / decode --sbus) into `plot`. Throws Failure naming
// the input and line for what is not one.
void read_sbus_plot_input(Input &in, std::string start, SbusPlot &plot);

} // namespace tool

#endif
