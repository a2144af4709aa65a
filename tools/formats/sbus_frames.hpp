// SBUS frames read back from a bus: the receiving side of the library's
// encoders, kept in the tool (the library only encodes).
//
// A frame is 25 bytes: the start byte 0F, the 16 channels of 11 bits each
// (least significant bit first, from bit 0 of byte 1: the encoders'
// packing), the flags byte (bit 0 channel 17, bit 1 channel 18, bit 2 frame
// lost, bit 3 failsafe) and the end byte, 00 or one of the cycling variant's
// 04, 14, 24, 34.
//
// The bus has no checksum, so frames are found by their envelope alone: a 0F
// is a frame's start when the byte 24 on is a valid end byte and the byte 25
// on is the next frame's start, 0F (or the input ends there, or the line
// goes quiet: settle). Start and end
// bytes alone are not enough: a stray 0F just before a frame, or a 0F among
// a frame's channels caught mid-stream, often has a 00 24 bytes on, in the
// channels of the frame that follows. Any other byte is skipped and counted,
// one at a time, and the search goes on from the next byte. So a frame is
// shown when the next one begins (on a live bus, one frame period later);
// one followed by a stray byte is skipped with its bytes, the price of
// showing a false one only where the bytes after a stray 0F look like a
// whole frame and the next one's start.
// Every decision waits for the bytes it looks at and for nothing else, so
// the same bytes give the same frames and the same count of skipped bytes
// however they are split into reads.
#ifndef ZORVANE_TOOLS_SBUS_FRAMES_HPP
#define ZORVANE_TOOLS_SBUS_FRAMES_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {

constexpr std::size_t SBUS_FRAME_BYTES = 25;
constexpr std::size_t SBUS_CHANNELS = 16;
constexpr std::uint8_t SBUS_START_BYTE = 0x0F;

struct SbusFrame {
    std::array<std::uint16_t, SBUS_CHANNELS> channels{}; // the bus's 11-bit values
    std::uint8_t flags = 0;                              // byte 23 as it came
    std::uint8_t end = 0;                                // byte 24

    bool ch17() const { return flags & 0x01; }
    bool ch18() const { return flags & 0x02; }
    bool frame_lost() const { return flags & 0x04; }
    bool failsafe() const { return flags & 0x08; }
};

// Whether `byte` may end a frame: 00, 04, 14, 24 or 34.
bool is_sbus_end(std::uint8_t byte);

// Unpacks 25 bytes that start with 0F and end with a valid end byte.
SbusFrame unpack_sbus_frame(const std::uint8_t *bytes);

// A bus value in the host's standard range: the smallest standard value that
// the library's scaling (convert_std_sbus_data: truncate(value * 1.706), at
// most 2047) turns into this bus value or more, and at most 1200. So every
// value sent from the standard range reads back exactly; a bus value between
// two of the scaling's steps (a receiver's own) rounds up to the next.
std::uint16_t sbus_standard_value(std::uint16_t bus);

class SbusReader {
public:
    // Feeds `size` bytes and calls on_frame(const SbusFrame &) after each
    // frame found; stops early (returning false) when on_frame returns false.
    template <class OnFrame>
    bool feed(const std::uint8_t *data, std::size_t size, OnFrame &&on_frame)
    {
        bytes_ += size;
        held_.insert(held_.end(), data, data + size);
        std::size_t at = 0;
        bool go_on = true;
        SbusFrame frame;
        while (go_on && next(at, false, frame))
            go_on = found(frame, on_frame);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
        return go_on;
    }

    // The input has ended: a frame that waited only for the next start byte
    // is taken; whatever is left is skipped.
    template <class OnFrame> void finish(OnFrame &&on_frame)
    {
        std::size_t at = 0;
        SbusFrame frame;
        bool go_on = true;
        while (go_on && next(at, true, frame))
            go_on = found(frame, on_frame);
        if (go_on)
            skipped_ += held_.size() - at;
        held_.clear();
    }

    // The line has gone quiet: a frame that waited only for the next start
    // byte is taken, since on a bus a silence ends a frame as surely as the
    // next start byte does; bytes still undecided stay held. Returns false
    // when on_frame did.
    template <class OnFrame> bool settle(OnFrame &&on_frame)
    {
        std::size_t at = 0;
        SbusFrame frame;
        bool go_on = true;
        while (go_on && next(at, true, frame))
            go_on = found(frame, on_frame);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
        return go_on;
    }

    unsigned long long frames() const { return frames_; }
    unsigned long long skipped() const { return skipped_; }
    unsigned long long bytes() const { return bytes_; }
    unsigned long long frames_lost() const { return frames_lost_; }
    unsigned long long failsafes() const { return failsafes_; }
    // Bytes held for a decision that needs more of the stream.
    std::size_t held() const { return held_.size(); }
    // Inside on_frame: where the frame's start byte is in the stream (0 for
    // the first byte fed). Once the input has ended every byte fed is in a
    // frame or skipped: 25 * frames() + skipped() == bytes().
    unsigned long long frame_offset() const { return frame_offset_; }

private:
    // The next frame from held_[at...]: true with `frame` set and `at` past
    // it; false when the bytes held cannot decide yet (at the first byte
    // still undecided).
    bool next(std::size_t &at, bool ended, SbusFrame &frame);

    template <class OnFrame> bool found(const SbusFrame &frame, OnFrame &on_frame)
    {
        ++frames_;
        frames_lost_ += frame.frame_lost();
        failsafes_ += frame.failsafe();
        return on_frame(frame);
    }

    std::vector<std::uint8_t> held_;
    unsigned long long frames_ = 0, skipped_ = 0, bytes_ = 0;
    unsigned long long frames_lost_ = 0, failsafes_ = 0;
    unsigned long long frame_offset_ = 0;
};

} // namespace tool

#endif
