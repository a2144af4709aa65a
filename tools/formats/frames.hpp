// The tool's side of parse_port_data: one call per byte, so every decoded
// frame is seen on its own even when one read brings several, and a record
// of what the device has sent so far.
#ifndef ZORVANE_TOOLS_FRAMES_HPP
#define ZORVANE_TOOLS_FRAMES_HPP

#include <cstddef>
#include <cstdint>

#include "zorvane.h"

namespace tool {

class FrameReader {
public:
    // Feeds `data` and calls on_frame() after each decoded frame; stops early
    // (returning false) when on_frame() returns false.
    template <class OnFrame>
    bool feed(const std::uint8_t *data, std::size_t size, OnFrame &&on_frame)
    {
        for (std::size_t k = 0; k < size; ++k) {
            ++bytes_;
            if (feed_byte(data[k])) {
                ++frames_;
                if (!on_frame())
                    return false;
            }
        }
        return true;
    }

    const port_values &values() const { return values_; }
    const port_table &table() const { return table_; }
    // Whether a frame has filled the record yet (until then it reads zero).
    bool have_values() const { return have_values_; }
    bool have_table() const { return have_table_; }
    unsigned long long frames() const { return frames_; }
    // Bytes fed so far; inside on_frame(), the stream offset just past the frame.
    unsigned long long bytes() const { return bytes_; }

private:
    bool feed_byte(std::uint8_t byte);

    port_values values_{};
    port_table table_{};
    bool have_values_ = false;
    bool have_table_ = false;
    unsigned long long frames_ = 0;
    unsigned long long bytes_ = 0;
};

// Starts the library's stream afresh: a frame carried unfinished from earlier
// input (another port, another file) is dropped without being decoded, so it
// cannot swallow the frames of the new input. Bytes that can never start a
// frame do it; 496 of them always suffice, each fed on its own because a
// call is refused when what is carried plus the call's bytes exceed 500, and
// the carried length is not known here.
void reset_port_stream();

} // namespace tool

#endif
