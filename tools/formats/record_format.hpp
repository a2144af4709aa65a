// How records are shown: the JSON line, the text line and the monitor's live
// screen. Every command that prints a record prints it through here.
#ifndef ZORVANE_TOOLS_RECORD_FORMAT_HPP
#define ZORVANE_TOOLS_RECORD_FORMAT_HPP

#include <bitset>
#include <cstdint>
#include <string>

#include "zorvane.h"

namespace tool {

class FrameReader;

// {"values":[7 ints],"table":[32 ints]} and a newline.
std::string records_json(const port_values &values, const port_table &table);
// The same line, appended to `out` (no allocation once `out` has grown):
// for commands that print frames as fast as they are read.
void append_records_json(std::string &out, const port_values &values, const port_table &table);

// "values 1 2 ... 7 table 0 1 ... 31" and a newline.
std::string records_text(const port_values &values, const port_table &table);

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
