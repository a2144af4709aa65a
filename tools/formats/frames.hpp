// The tool's side of parse_port_data: every decoded frame seen on its own,
// even when one read brings several, and a record of what the device has
// sent so far.
//
// A frame is decided only when the byte at its tail's place arrives, and a
// port-data frame only when that byte is 5F. So the reader feeds each read up
// to and including each 5F in one call (in pieces of at most 255 bytes, the
// most one call takes): that shows exactly the frames that one byte per call
// shows, at a fraction of the calls.
//
// One limit comes from the library: a frame of another command that encloses
// port-data frames holds the search until its own tail arrives, and then all
// the frames inside decode in that one call, of which only the last can be
// seen (the records keep only the last of each kind). A device's upload never
// nests frames. The reader counts the calls where this may have happened
// (maybe_merged()): a call that decoded a frame and whose last byte closes a
// frame of another command. It may count a call that showed everything (the
// enclosing frame was not taken for one); it misses none.
#ifndef ZORVANE_TOOLS_FRAMES_HPP
#define ZORVANE_TOOLS_FRAMES_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zorvane.h"

namespace tool {

// Starts a new stream: drops whatever unfinished frame the library's parser
// carries, without decoding it. 496 zero bytes settle any frame it can hold
// (a head declaring 495 bytes has its tail's place 496 bytes on); zeros
// neither start nor end a frame, so nothing is decoded on the way.
void start_new_stream();

class FrameReader {
public:
    // Feeds `data` and calls on_frame() after each decoded frame; stops early
    // (returning false) when on_frame() returns false.
    template <class OnFrame>
    bool feed(const std::uint8_t *data, std::size_t size, OnFrame &&on_frame)
    {
        const std::uint8_t *const end = data + size;
        while (data < end) {
            const void *tail = std::memchr(data, FRAME_TAIL, static_cast<std::size_t>(end - data));
            const std::uint8_t *const stop =
                tail ? static_cast<const std::uint8_t *>(tail) + 1 : end;
            while (data < stop) {
                const std::size_t n =
                    std::min(static_cast<std::size_t>(stop - data), MAX_CALL_BYTES);
                const bool decoded = feed_call(data, n);
                data += n;
                if (decoded) {
                    ++frames_;
                    if (!on_frame())
                        return false;
                }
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
    // Bytes fed so far. Inside on_frame(), the offset just past the byte that
    // completed the frame, exactly: a call ends at each 5F, and only a 5F
    // completes a port-data frame (its own tail, or that of a frame of
    // another command enclosing it).
    unsigned long long bytes() const { return bytes_; }
    // Decoded frames that may have stood for several (see above).
    unsigned long long maybe_merged() const { return maybe_merged_; }

private:
    static constexpr std::uint8_t FRAME_TAIL = 0x5F;
    static constexpr std::size_t MAX_CALL_BYTES = 255;
    static constexpr std::size_t HEADER = 4; // head, command, two length bytes
    // Marks the stream offsets where a frame of another command would end;
    // they lie less than 500 bytes past the bytes being fed.
    static constexpr std::size_t RING = 1024;

    bool feed_call(const std::uint8_t *data, std::size_t n);
    bool parse(const std::uint8_t *data, std::size_t n);
    void note_other_frames(const std::uint8_t *data, std::size_t n);

    port_values values_{};
    port_table table_{};
    bool have_values_ = false;
    bool have_table_ = false;
    unsigned long long frames_ = 0;
    unsigned long long bytes_ = 0;
    unsigned long long maybe_merged_ = 0;
    std::array<std::uint8_t, HEADER - 1 + MAX_CALL_BYTES>
        scan_{}; // the last call's last 3 bytes, then this call's
    std::size_t scan_kept_ = 0;
    std::array<bool, RING> other_ends_{};
};

} // namespace tool

#endif
