// zorvane decode: a captured stream to JSON lines, one per decoded frame,
// printed as each frame is decoded (a pipe or a port works as well as a file).
#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>

#include "clock.hpp"
#include "formats/frame_lines.hpp"
#include "formats/recording.hpp"
#include "formats/frames.hpp"
#include "errors.hpp"
#include "formats/hex.hpp"
#include "streams/input.hpp"
#include "commands/commands.hpp"
#include "streams/output.hpp"
#include "formats/record_format.hpp"

namespace tool {

namespace {

constexpr std::size_t READ_SIZE = 65536;
constexpr std::size_t LONGEST_FRAME = 500; // head, command, length, 495 payload bytes, tail

// Watches the tail of the stream for a frame that the input ends inside.
// Only a head that could still complete counts: its length fits and its end
// lies past the input's end.
class TailWatch {
public:
    void add(const std::uint8_t *data, std::size_t n)
    {
        tail_.insert(tail_.end(), data, data + n);
        if (tail_.size() > 2 * LONGEST_FRAME) {
            const std::size_t drop = tail_.size() - LONGEST_FRAME;
            tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(drop));
            dropped_ += drop;
        }
        total_ += n;
    }
    // `end`: how many bytes of the stream came up to the frame's last one.
    void frame_ended(unsigned long long end) { last_frame_end_ = end; }

    // The offset of the unfinished frame's head, if the input ends in one.
    std::optional<unsigned long long> unfinished() const
    {
        // Frames are found again from inside the one just decoded.
        const unsigned long long from =
            std::max(last_frame_end_ > 4 ? last_frame_end_ - 4 : 0, dropped_);
        for (unsigned long long at = from; at < total_; ++at) {
            const std::size_t k = static_cast<std::size_t>(at - dropped_);
            if (tail_[k] != 0xFA)
                continue;
            if (k + 4 > tail_.size())
                return at;
            const std::size_t length = tail_[k + 2] | tail_[k + 3] << 8;
            if (length + 5 <= LONGEST_FRAME && k + length + 5 > tail_.size())
                return at;
        }
        return std::nullopt;
    }

private:
    Bytes tail_;
    unsigned long long dropped_ = 0, total_ = 0, last_frame_end_ = 0;
};

class Decoder {
public:
    Decoder(const DecodeOptions &options, std::int64_t wall_start)
        : format_(options.csv ? FrameFormat::csv : FrameFormat::json),
          clock_(options.time, wall_start)
    {
        write_out(frame_lines_header(format_));
    }

    // Bytes that arrived `micros` after time zero.
    void feed(const std::uint8_t *data, std::size_t n, std::int64_t micros)
    {
        clock_.read_at(micros);
        tail_.add(data, n);
        reader_.feed(data, n, [this] {
            tail_.frame_ended(reader_.bytes());
            write_out(frame_line(format_, {reader_.frames(), clock_.frame_time(), clock_.style()},
                                 reader_));
            return true;
        });
    }

    // Bytes arriving now.
    void feed(const std::uint8_t *data, std::size_t n)
    {
        feed(data, n,
             std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - zero_).count());
    }

    // Says on stderr when the input stopped inside a frame.
    void finish(const std::string &name)
    {
        flush_out();
        if (const auto at = tail_.unfinished())
            std::cerr << "zorvane: " << name << " ends inside an unfinished frame (from byte "
                      << *at << ")\n";
    }

private:
    const FrameFormat format_;
    FrameClock clock_;
    const Clock::time_point zero_ = Clock::now();
    FrameReader reader_;
    TailWatch tail_;
};

// Each read the recording holds, at its recorded time; the host's writes are
// not part of the device's stream.
void decode_recording(Input &in, std::string start, const DecodeOptions &options)
{
    RecordingReader recording(in, std::move(start));
    Decoder decoder(options, recording.wall_start());
    RecordedEvent event;
    while (recording.next(event)) {
        if (event.direction == Direction::rx)
            decoder.feed(event.bytes.data(), event.bytes.size(), event.micros);
        flush_out();
    }
    decoder.finish(in.name());
}

void decode_raw(Input &in, Decoder &decoder)
{
    static std::uint8_t block[READ_SIZE];
    while (const std::size_t n = in.read(block, sizeof block)) {
        decoder.feed(block, n);
        flush_out(); // before the next read, which may wait on a pipe
    }
}

void decode_hex(Input &in, Decoder &decoder)
{
    HexReader hex(in.name());
    std::string line;
    Bytes bytes;
    while (in.read_line(line)) {
        bytes.clear();
        hex.line(line, bytes);
        decoder.feed(bytes.data(), bytes.size());
        flush_out();
    }
    hex.finish();
}

} // namespace

int run_decode(const DecodeOptions &options)
{
    Input in(options.input);
    std::string start;
    if (!options.hex) {
        start = read_recording_start(in);
        if (looks_like_recording(start)) {
            decode_recording(in, std::move(start), options);
            return 0;
        }
    }
    Decoder decoder(options, wall_clock_micros());
    if (!start.empty()) {
        decoder.feed(reinterpret_cast<const std::uint8_t *>(start.data()), start.size());
        flush_out();
    }
    if (options.hex)
        decode_hex(in, decoder);
    else
        decode_raw(in, decoder);
    decoder.finish(in.name());
    return 0;
}

} // namespace tool
