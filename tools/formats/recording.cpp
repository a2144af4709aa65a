/*
 * Writes and reads a text log of timed byte events. RecordingWriter puts its header in the
 * constructor, then one flushed line per event, all through put. On the way back,
 * read_recording_start takes just enough input to recognise the format, and RecordingReader
 * continues from those bytes: its constructor checks the header, then next parses one event per
 * call. Both sit on next_line, which cuts lines from a buffer refilled in blocks and counts them,
 * so that refuse can name the line at fault.
 */
#include "formats/recording.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "errors.hpp"
#include "formats/hex.hpp"
#include "formats/timestamps.hpp"
#include "streams/input.hpp"

namespace tool {

namespace {

#ifndef O_BINARY
constexpr int O_BINARY = 0; // POSIX files have no text mode
#endif

constexpr std::size_t MAX_LINE = 1 << 20;
constexpr const char *LINK_WORD = "link ";
constexpr const char *SBUS_LINK = "sbus"; // the one line other than the device's

// "12.000345" to microseconds: digits, a point, exactly six digits.
bool parse_micros(const std::string &text, std::int64_t &micros)
{
    // At most 12 digits before the point and exactly 6 after make 18 digits, which an int64 always
    // holds. "12.000345" has its point at 2 and length 9 = 2 + 7, and gives 12000345. A second
    // point fails the digit test below.
    const std::size_t point = text.find('.');
    if (point == 0 || point == std::string::npos || point > 12 || text.size() != point + 7)
        return false;
    micros = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (k == point)
            continue;
        if (text[k] < '0' || text[k] > '9')
            return false;
        micros = micros * 10 + (text[k] - '0');
    }
    return true;
}

} // namespace

bool looks_like_recording(const std::string &start)
{
    const std::size_t n = std::strlen(RECORDING_MAGIC);
    // The comparison covers only the characters present, so a mere prefix of the magic compares
    // equal; the length test then turns it down.
    return start.compare(0, n, RECORDING_MAGIC, std::min(n, start.size())) == 0 &&
           start.size() >= n;
}

std::string read_recording_start(Input &in)
{
    const std::string magic = RECORDING_MAGIC;
    std::string start;
    std::uint8_t block[256];
    // Goes on only while what has come is still a prefix of the magic, and asks for no more than
    // the magic lacks, so nothing after it is consumed here.
    while (start.size() < magic.size() && magic.compare(0, start.size(), start) == 0) {
        const std::size_t n = in.read(block, std::min(sizeof block, magic.size() - start.size()));
        if (n == 0)
            break;
        start.append(reinterpret_cast<const char *>(block), n);
    }
    return start;
}

RecordingWriter::RecordingWriter(const std::string &path, std::int64_t wall_start,
                                 const std::string &link, bool replace)
    : path_(path)
{
    if (replace) {
        file_ = std::fopen(path.c_str(), "wb");
    } else {
        // O_EXCL: never an existing file, and never through a symbolic link.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
        // errno is looked at before any other call can change it. An existing file gets its own
        // exception type, so callers can tell it from other failures.
        if (fd < 0 && errno == EEXIST)
            throw FileExists(path + " exists");
        file_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
        // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed
        // here.
        if (fd >= 0 && !file_)
            ::close(fd);
    }
    if (!file_)
        throw Failure("cannot create " + path + ": " + std::strerror(errno));
    put(std::string(RECORDING_MAGIC) + std::to_string(RECORDING_VERSION) + " start " +
        iso8601(wall_start) + (link.empty() ? "" : " " + std::string(LINK_WORD) + link) + "\n");
}

RecordingWriter::~RecordingWriter()
{
    // Still open only if close() was not called. A failure is ignored here, so a caller that needs
    // to know calls close() first.
    if (file_)
        std::fclose(file_);
}

void RecordingWriter::add(std::int64_t micros, Direction direction, const std::uint8_t *data,
                          std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line = seconds_text(micros) + (direction == Direction::rx ? " rx " : " tx ");
    // Two digits per byte and the newline. With n = 0 the line ends after "rx " or "tx ", which
    // next() reads back as an event without bytes.
    line.reserve(line.size() + 2 * n + 1);
    for (std::size_t k = 0; k < n; ++k) {
        line += digits[data[k] >> 4];
        line += digits[data[k] & 15];
    }
    put(line + "\n");
}

void RecordingWriter::put(const std::string &line)
{
    // Cleared first so that the message cannot carry an error left by an earlier call.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
        throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
}

void RecordingWriter::close()
{
    std::FILE *file = file_;
    // Forgotten before fclose, which ends the stream even when it fails: neither the destructor
    // nor a second close() may touch it again.
    file_ = nullptr;
    errno = 0;
    if (file && std::fclose(file) != 0)
        throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
}

RecordingReader::RecordingReader(Input &in, std::string start) : in_(in), pending_(std::move(start))
{
    std::string header;
    if (!next_line(header))
        throw Failure(in_.name() + " is empty: a recording has at least its first line");
    if (!looks_like_recording(header))
        refuse("not a recording (its first line does not begin \"" + std::string(RECORDING_MAGIC) +
               "\")");
    const std::string rest = header.substr(std::strlen(RECORDING_MAGIC));
    const std::string version = rest.substr(0, rest.find(' '));
    if (version != std::to_string(RECORDING_VERSION))
        refuse("a recording of version " + version + "; this zorvane reads version " +
               std::to_string(RECORDING_VERSION));
    const std::string anchor = " start ";
    const std::size_t at = rest.find(anchor);
    std::string time = at == std::string::npos ? "" : rest.substr(at + anchor.size());
    const std::size_t space = time.find(' ');
    const std::string link = space == std::string::npos ? "" : time.substr(space + 1);
    // Without a space the position is npos and the whole text stays as the time. "T link sbus"
    // splits into "T" and "link sbus".
    time = time.substr(0, space);
    const auto wall = parse_iso8601(time);
    if (!wall)
        refuse("its first line has no start time (\"start YYYY-MM-DDTHH:MM:SS.ffffffZ\")");
    // Tests the space rather than the link text, so a lone space after the time is refused too.
    if (space != std::string::npos && link != std::string(LINK_WORD) + SBUS_LINK)
        refuse("its first line ends in \"" + link + "\" after the start time; only \"" + LINK_WORD +
               SBUS_LINK + "\" may follow it");
    wall_start_ = *wall;
    if (!link.empty())
        link_ = SBUS_LINK;
}

bool RecordingReader::next_line(std::string &line)
{
    for (;;) {
        const std::size_t newline = pending_.find('\n', at_);
        if (newline != std::string::npos) {
            line.assign(pending_, at_, newline - at_);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            at_ = newline + 1;
            ++line_;
            return true;
        }
        pending_.erase(0, at_); // lines are taken by position; the rest moves once per block
        at_ = 0;
        // Only an unfinished line is left here, so input without newlines cannot grow the buffer
        // more than one block past the limit.
        if (pending_.size() > MAX_LINE)
            refuse("a line longer than " + std::to_string(MAX_LINE) + " characters");
        // With the input over, an empty rest is a clean end. Anything else is counted as a line
        // first, so the message names the broken one.
        if (ended_) {
            if (pending_.empty())
                return false;
            ++line_;
            refuse("cut short: the last line ends without a newline");
        }
        std::uint8_t block[65536];
        const std::size_t n = in_.read(block, sizeof block);
        // A read of nothing marks the end; the loop then goes round once more to judge what is
        // left.
        ended_ = n == 0;
        pending_.append(reinterpret_cast<const char *>(block), n);
    }
}

bool RecordingReader::next(RecordedEvent &event)
{
    std::string line;
    do {
        if (!next_line(line))
            return false;
    } while (line.empty() || line[0] == '#');
    // In "0.001734 rx FA" the spaces are at 8 and 11, so the direction is the 2 characters from 9
    // and the hex starts at 12.
    const std::size_t space1 = line.find(' ');
    const std::size_t space2 = space1 == std::string::npos ? space1 : line.find(' ', space1 + 1);
    const std::string seconds = line.substr(0, space1);
    // The times come from a monotonic clock started at time zero: one below
    // zero or below the event before cannot have been recorded, and shown
    // as it is it would make frames' times go back.
    if (seconds[0] == '-')
        refuse("the time " + seconds + " is negative; a recording's times count up from zero");
    if (space2 == std::string::npos || !parse_micros(seconds, event.micros))
        refuse("expected \"SECONDS rx|tx HEX\"");
    // Equal times pass, so several events may share one microsecond.
    if (event.micros < last_micros_)
        refuse("the time " + seconds + " is before the event before it, at " +
               seconds_text(last_micros_) + "; a recording's times never go back");
    last_micros_ = event.micros;
    const std::string direction = line.substr(space1 + 1, space2 - space1 - 1);
    if (direction != "rx" && direction != "tx")
        refuse("the direction is \"" + direction + "\", not rx or tx");
    event.direction = direction == "rx" ? Direction::rx : Direction::tx;
    const std::size_t from = space2 + 1;
    // Must come before the loop, which reads line[k + 1] for each pair.
    if ((line.size() - from) % 2 != 0)
        refuse("an odd number of hex digits");
    // The caller may pass the same event again, so the previous bytes have to go.
    event.bytes.clear();
    for (std::size_t k = from; k < line.size(); k += 2) {
        const int hi = hex_digit(line[k]), lo = hex_digit(line[k + 1]);
        if (hi < 0 || lo < 0)
            refuse("\"" + line.substr(k, 2) + "\" is not a hex byte");
        event.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

void RecordingReader::refuse(const std::string &why) const
{
    // next_line counts a line as it hands it out, so while a line is being parsed this is its own
    // number, from 1 for the header.
    throw Failure(in_.name() + " line " + std::to_string(line_) + ": " + why);
}

} // namespace tool
