// How records are shown on the monitor's live screen. The lines a frame is
// printed as (JSON, CSV, text) are frame_lines.hpp's.
#ifndef ZORVANE_TOOLS_RECORD_FORMAT_HPP
#define ZORVANE_TOOLS_RECORD_FORMAT_HPP

#include <bitset>
#include <cstdint>
#include <string>

#include "zorvane.h"

namespace tool {

class FrameReader;

// Cells that changed in some frame since the screen was last drawn.
struct ChangedCells {
    std::bitset<7> values;
    std::bitset<32> table;

    void note(const port_values &before, const port_values &after);
    void note(const port_table &before, const port_table &after);
    void clear()
    {
        values.reset();
        table.reset();
    }
};

struct LiveStatus {
    std::string port;
    unsigned baud = 0;
    double frames_per_second = 0;
    double seconds_since_frame = 0; // meaningful once a frame has arrived
    std::string notice;             // a warning, or empty
    unsigned columns = 80;          // the terminal's size: the screen is laid out to fit
    unsigned rows = 24;
    std::string trends[7]; // each value's sparkline (fitted to columns), or empty
};

// The whole live screen: drawn from the top-left corner, each line cleared to
// its end, with plain VT100 sequences any terminal (and the Windows console)
// understands. The table takes two rows of 16 where they fit, else four of 8
// (fewer still on a narrower terminal); no line reaches the last column, so
// none wraps.
std::string live_screen(const LiveStatus &status, const FrameReader &frames,
                        const ChangedCells &changed);

// Hides the cursor and clears the screen for the first drawing; shows the
// cursor and ends any marking again.
const char *live_screen_begin();
const char *live_screen_end();

} // namespace tool

#endif
