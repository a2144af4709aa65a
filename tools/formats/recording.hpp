// A recording: everything that passed on the link in one session, one line
// per read or write, time first, as candump's log is:
//
//   zorvane-recording 1 start 2026-12-15T01:06:41.123456Z
//   0.000000 tx FAE5020000005F
//   0.001734 rx FAA50F0000E803...5F
//
// The first line names the format and its version, and the wall-clock time
// (UTC) of time zero; a recording of an SBUS line (sbus --read --record)
// ends it with " link sbus", where the device's link has nothing. Each later line is the seconds
// since time zero on a monotonic clock, with six decimals; "tx" for bytes the host wrote, "rx" for
// bytes one read returned; and those bytes in upper-case hex. Every byte and
// its time survive a round trip.
#ifndef ZORVANE_TOOLS_RECORDING_HPP
#define ZORVANE_TOOLS_RECORDING_HPP

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/hex.hpp"

namespace tool {

class Input;

constexpr const char *RECORDING_MAGIC = "zorvane-recording ";
constexpr int RECORDING_VERSION = 1;

enum class Direction { rx, tx };

struct RecordedEvent {
    std::int64_t micros = 0; // since time zero
    Direction direction = Direction::rx;
    Bytes bytes;
};

// Whether text (the start of a file) begins the way a recording does.
bool looks_like_recording(const std::string &start);

// Reads the start of `in` until it is long enough to tell a recording by, or
// cannot be one any more, or the input ends; hand it to RecordingReader or
// use it as the input's first bytes. A stream that is not a recording waits
// no longer than its first bytes that differ.
std::string read_recording_start(Input &in);

// Writes as it goes: each event is one line, flushed before add() returns, so
// a crash loses at most the event being written. Throws Failure with the
// reason when the file cannot be created or written.
struct FileExists : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class RecordingWriter {
public:
    // `link`: empty for the device's link, "sbus" for an SBUS line.
    // `replace` false: a file (or a link) already at `path` is left alone,
    // and the writer throws FileExists.
    RecordingWriter(const std::string &path, std::int64_t wall_start, const std::string &link = "",
                    bool replace = true);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter &) = delete;
    RecordingWriter &operator=(const RecordingWriter &) = delete;

    void add(std::int64_t micros, Direction direction, const std::uint8_t *data, std::size_t n);
    // Closes the file, reporting a failure the last writes met.
    void close();

private:
    void put(const std::string &line);

    std::string path_;
    std::FILE *file_ = nullptr;
};

// Reads a recording event by event. `start` holds bytes already read from
// `in` (the part looked at to recognise the format). Throws Failure naming the
// input and line for a line that is not an event, a time that is negative or
// earlier than the event before (the clock is monotonic), a recording of
// another version, or one that ends inside a line (cut short).
class RecordingReader {
public:
    RecordingReader(Input &in, std::string start);

    bool next(RecordedEvent &event);
    std::int64_t wall_start() const { return wall_start_; }
    // What the recording's line carried: empty for the device's link, or
    // "sbus".
    const std::string &link() const { return link_; }

private:
    bool next_line(std::string &line);
    [[noreturn]] void refuse(const std::string &why) const;

    Input &in_;
    std::string pending_;
    std::size_t at_ = 0; // where the next line in pending_ starts
    bool ended_ = false;
    unsigned long line_ = 0;
    std::int64_t wall_start_ = 0;
    std::string link_;
    std::int64_t last_micros_ = 0; // the event before's time
};

} // namespace tool

#endif
