// zorvane decode: captured streams to JSON lines, one per decoded frame,
// printed as each frame is decoded (a pipe or a port works as well as a file).
// Each input is a stream of its own. A frame's time is when its last byte
// arrived, where the input says: a pipe, a port or a terminal when it was
// read, a recording when it was recorded; a file's or a hex dump's bytes
// carry no such time, so theirs is null and their output is the same on
// every run.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>

#include "clock.hpp"
#include "formats/frame_lines.hpp"
#include "formats/frames.hpp"
#include "formats/recording.hpp"
#include "errors.hpp"
#include "formats/hex.hpp"
#include "streams/input.hpp"
#include "commands/commands.hpp"
#include "streams/output.hpp"
#include "formats/record_format.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

constexpr std::size_t READ_SIZE = 65536;
constexpr int STOP_CHECK_MS = 100;
constexpr std::size_t LONGEST_FRAME = 500;   // head, command, length, 495 payload bytes, tail
constexpr std::size_t HEX_HINT_BYTES = 4096; // of an input with no frame, looked at for hex text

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

// What one input gave, for the report at its end.
struct Outcome {
    unsigned long long read = 0;    // bytes read from the input
    unsigned long long decoded = 0; // of them, frames' bytes: after --hex, the bytes it gave
    unsigned long long frames = 0;
    std::string start; // the first bytes read, up to HEX_HINT_BYTES (not --hex, no recording)
    bool stopped = false;

    void keep_start(const std::uint8_t *data, std::size_t n)
    {
        const std::size_t room = HEX_HINT_BYTES - std::min(start.size(), HEX_HINT_BYTES);
        start.append(reinterpret_cast<const char *>(data), std::min(n, room));
    }
};

struct Stopped {};

// Whether an input that gave no frame starts as text that --hex reads (plain
// hex, an xxd or a hexdump -C dump), tried by the reader --hex uses. Only
// what a cut start holds whole is tried: its lines, or in one long line of
// plain hex, its bytes up to the last separator; and a hexdump "*" the cut
// parted from the offset that closes it is left out.
bool reads_as_hex(std::string start, bool whole)
{
    if (!whole) {
        std::size_t cut = start.rfind('\n');
        if (cut == std::string::npos)
            cut = start.find_last_of(" \t\r,:");
        if (cut == std::string::npos)
            return false;
        start.resize(cut + 1);
        for (const char *repeat : {"\n*\n", "\n*\r\n"})
            if (start.size() >= std::strlen(repeat) &&
                start.compare(start.size() - std::strlen(repeat), std::string::npos, repeat) == 0)
                start.resize(start.size() - std::strlen(repeat) + 1);
    }
    HexReader hex("", [](const std::uint8_t *, std::size_t) {});
    try {
        hex.text(start.data(), start.size());
        hex.finish();
    } catch (const Failure &) {
        return false;
    }
    return hex.bytes() > 0;
}

// Feeds one input's bytes and prints a line per decoded frame (JSON or CSV,
// with its number, time and offset), gathered in one buffer and written in large
// pieces.
class Decoder {
public:
    // `timed`: whether the input's bytes arrive in time (a pipe, a port, a
    // terminal), so the moment each is read is theirs.
    Decoder(const DecodeOptions &options, std::int64_t wall_start, bool timed)
        : format_(options.csv ? FrameFormat::csv : FrameFormat::json),
          clock_(options.time, wall_start), timed_(timed)
    {
    }

    // Bytes that arrived `micros` after time zero (a recording's times).
    void feed_at(const std::uint8_t *data, std::size_t n, std::int64_t micros)
    {
        clock_.read_at(micros);
        decode(data, n, true);
    }

    // Bytes read now: timed if the input is.
    void feed(const std::uint8_t *data, std::size_t n)
    {
        if (timed_)
            feed_at(data, n,
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - zero_)
                        .count());
        else
            decode(data, n, false);
    }

    // Writes what is gathered and pushes it out, before a read that may wait.
    void flush()
    {
        write_pending();
        flush_out();
    }

    // Says on stderr when the input stopped inside a frame, or when frames
    // may have been hidden.
    void finish(const std::string &name, bool stopped)
    {
        flush();
        if (const auto at = tail_.unfinished(); at && !stopped)
            std::cerr << "zorvane: " << name << " ends inside an unfinished frame (from byte "
                      << *at << ")\n";
        if (const unsigned long long n = reader_.maybe_merged())
            std::cerr << "zorvane: " << name << ": " << n
                      << " of the frames shown closed a frame of another command that may have "
                         "held several; only the last of those could be shown\n";
    }

    unsigned long long frames() const { return reader_.frames(); }
    unsigned long long bytes() const { return reader_.bytes(); }

private:
    static constexpr std::size_t OUTPUT_PIECE = 1 << 20;

    void decode(const std::uint8_t *data, std::size_t n, bool timed)
    {
        if (stop_requested())
            throw Stopped{};
        tail_.add(data, n);
        reader_.feed(data, n, [this, timed] {
            // Inside the call that decoded it, the bytes fed end at the frame's tail.
            const unsigned long long offset = reader_.bytes();
            tail_.frame_ended(offset);
            std::optional<std::string> time;
            if (timed)
                time = clock_.frame_time();
            out_ += frame_line(format_, {reader_.frames(), time, clock_.style(), offset}, reader_);
            if (out_.size() >= OUTPUT_PIECE)
                write_pending();
            return true;
        });
    }

    void write_pending()
    {
        write_out(out_);
        out_.clear();
    }

    const FrameFormat format_;
    FrameClock clock_;
    const bool timed_;
    const Clock::time_point zero_ = Clock::now();
    FrameReader reader_;
    TailWatch tail_;
    std::string out_;
};

// A read that ends at a stop request. A port or terminal has no end of its
// own, so a stop is how its decoding ends: it is waited on in slices, as a
// stop that came just before the read began would not cut the read short.
std::size_t read_some(Input &in, std::uint8_t *block, std::size_t size)
{
    if (in.is_terminal())
        while (!in.wait(STOP_CHECK_MS))
            if (stop_requested())
                return 0;
    return stop_requested() ? 0 : in.read(block, size);
}

void decode_raw(Input &in, Decoder &decoder, Outcome &outcome)
{
    static std::uint8_t block[READ_SIZE];
    while (const std::size_t n = read_some(in, block, sizeof block)) {
        outcome.read += n;
        outcome.keep_start(block, n);
        decoder.feed(block, n);
        decoder.flush(); // before the next read, which may wait on a pipe
    }
}

// Each read the recording holds, at its recorded time; the host's writes are
// not part of the device's stream.
void decode_recording(RecordingReader &recording, Decoder &decoder, Outcome &outcome)
{
    RecordedEvent event;
    while (recording.next(event)) {
        if (event.direction != Direction::rx)
            continue;
        outcome.read += event.bytes.size();
        decoder.feed_at(event.bytes.data(), event.bytes.size(), event.micros);
        decoder.flush();
    }
}

void decode_hex(Input &in, Decoder &decoder, Outcome &outcome)
{
    HexReader hex(in.name(),
                  [&decoder](const std::uint8_t *data, std::size_t n) { decoder.feed(data, n); });
    static std::uint8_t block[READ_SIZE];
    while (const std::size_t n = read_some(in, block, sizeof block)) {
        outcome.read += n;
        hex.text(reinterpret_cast<const char *>(block), n);
        decoder.flush();
    }
    hex.finish();
}

// One input, a stream of its own: the parser starts afresh, so a frame the
// input before left unfinished cannot hide this one's first frames.
Outcome decode_input(const std::string &path, const DecodeOptions &options)
{
    const bool hex = options.hex;
    Input in(path);
    if (in.is_stdin() && in.is_terminal())
        std::cerr << "zorvane: reading " << (hex ? "hex" : "a stream")
                  << " from standard input, a terminal (Ctrl-C ends)\n";
    if (!hex)
        in.make_raw(); // a port's CR and DEL are data, not line editing
    start_new_stream();
    // A recording is known by its first line; anything else starts with the
    // bytes read to tell.
    // (Not asked of a terminal, whose reads wait on a person: the recording
    // files this is for are not typed.)
    const std::string start = hex || in.is_terminal() ? "" : read_recording_start(in);
    std::optional<RecordingReader> recording;
    if (looks_like_recording(start))
        recording.emplace(in, start);
    if (recording && recording->link() == "sbus")
        throw Failure(in.name() + " is a recording of an SBUS line: decode --sbus reads it");
    // A hex dump's bytes were written out before they were read: no times.
    const bool timed = !hex && !in.is_file();
    Decoder decoder(options, recording ? recording->wall_start() : wall_clock_micros(), timed);
    Outcome outcome;
    try {
        if (recording) {
            decode_recording(*recording, decoder, outcome);
        } else if (hex) {
            decode_hex(in, decoder, outcome);
        } else {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(start.data());
            outcome.read = start.size();
            outcome.keep_start(bytes, start.size());
            decoder.feed(bytes, start.size());
            decoder.flush();
            decode_raw(in, decoder, outcome);
        }
    } catch (const Stopped &) {
        outcome.stopped = true;
    }
    outcome.stopped = outcome.stopped || stop_requested();
    decoder.finish(in.name(), outcome.stopped);
    outcome.frames = decoder.frames();
    outcome.decoded = decoder.bytes();
    if (outcome.frames == 0) {
        std::cerr << "zorvane: " << in.name() << ": " << outcome.read
                  << (outcome.read == 1 ? " byte read" : " bytes read");
        if (hex)
            std::cerr << " (" << outcome.decoded << (outcome.decoded == 1 ? " byte" : " bytes")
                      << " from the hex)";
        std::cerr << ", no frame found";
        if (!hex && !recording && reads_as_hex(outcome.start, outcome.read == outcome.start.size()))
            std::cerr << " (it reads as hex text: decode --hex)";
        std::cerr << "\n";
    }
    return outcome;
}

} // namespace

int run_decode(const DecodeOptions &options)
{
    if (options.sbus)
        return run_decode_sbus(options);
    install_stop_handlers(); // so a terminal made raw is put back
    int status = 0;
    write_out(frame_lines_header(options.csv ? FrameFormat::csv : FrameFormat::json));
    for (const std::string &path : options.inputs) {
        const Outcome outcome = decode_input(path, options);
        if (outcome.frames == 0)
            status = 1;
        if (outcome.stopped)
            break;
    }
    return status;
}

} // namespace tool
