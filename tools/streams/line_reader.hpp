// Lines of a command's input, read on a thread of their own and handed over
// through a bounded queue, so a command that keeps a clock (sbus) never waits
// on its input: a partial line pending, a pipe that stays quiet, or a console
// read that cannot be interrupted leave the caller free to go on and to stop.
#ifndef ZORVANE_TOOLS_LINE_READER_HPP
#define ZORVANE_TOOLS_LINE_READER_HPP

#include <cstddef>
#include <memory>
#include <string>

#include "clock.hpp"

namespace tool {

class LineReader {
public:
    // Opens `path` ("-" for standard input) at once, so a missing file is a
    // Failure here, and starts reading it. At most `capacity` lines wait to
    // be taken; the reader waits for room beyond that, so nothing is lost.
    explicit LineReader(const std::string &path, std::size_t capacity = 64);
    // Leaves the reader to itself: it may be blocked in a read that nothing
    // can cut short, and ends with the process.
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    enum class Next { line, none_yet, ended };

    // The next line, without its newline, if one arrives by `until`:
    // none_yet when none has, or when a stop is requested (looked at every
    // few milliseconds); ended once every line has been taken and the input
    // is over. A read error or an overlong line is thrown as a Failure once
    // the lines before it have been taken.
    Next next(std::string &line, Clock::time_point until);

    const std::string &name() const { return name_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::string name_;
};

} // namespace tool

#endif
