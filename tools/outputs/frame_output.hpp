// What monitor does with each frame it decodes: one FrameOutput for each
// thing asked for (lines on standard output, the live screen, the recording,
// the web view, ...), each in a file of its own in this folder. The monitor
// (commands/monitor.cpp) owns the port and the reading;
// commands/monitor_outputs.cpp builds the list from its options, and that is
// the only place a new output is named.
//
// The reading thread must never wait on an output: the port is read while
// frames arrive, and a pause there loses bytes in the driver. So everything
// an output is given on the reading thread is at most copied into memory of
// its own, bounded (a queue, a ring, the latest records), and the slow part
// (a write, a socket) is done by a thread of the output's own. An output whose
// destination falls behind drops frames rather than grow or wait, and counts
// them.
//
// The calls, in the order a run makes them:
//
//   construction   main thread. Before the port is opened for an output made
//                  by add_outputs_before_port (a taken web port, a broker that
//                  cannot be reached: throw Failure, and the device is never
//                  asked for anything); after it, before the upload is
//                  requested, for add_outputs_after_port.
//   start()        reading thread, once, before the first read.
//   link(...)      reading thread: every read from and write to the link.
//   frame(...)     reading thread: each decoded frame.
//   notice(...)    reading thread: a warning, or that it is over.
//   dropped_total  reading thread, about once a second.
//   dropped()      reading thread, about once a second, and at the end.
//   failed()       reading thread, between reads.
//   close()        main thread, once the device has been told to stop.
//   finish(...)    main thread, after every output's close(), in list order.
//   summarize(...) main thread, after every finish(), when the run had frames
//                  and no output was left stuck.
//   end()          main thread, last, once the port has been given back.
//   destruction    main thread; also on the way out after an error, when any
//                  of the calls after start() may not have been made: the
//                  destructor ends the output's threads itself, within
//                  OUTPUT_GRACE.
//
// Exit statuses: an output makes the run fail by throwing Failure from
// finish() (its own error: a full disk), by counting frames in dropped()
// (one line "N of M frames dropped: the output did not keep up", exit 1,
// as for every output together), or by setting Summary::failed with a line
// of its own in Summary::warnings (frames it took but could not deliver:
// "N frames not published"). A stop request (Ctrl-C, SIGTERM, SIGHUP) is
// not a failure.
#ifndef ZORVANE_TOOLS_FRAME_OUTPUT_HPP
#define ZORVANE_TOOLS_FRAME_OUTPUT_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.hpp"
#include "formats/frame_lines.hpp"
#include "formats/recording.hpp"

namespace tool {

class FrameReader;

// After a stop has been requested, how long an output whose destination
// takes nothing is waited for before it is given up on.
constexpr auto OUTPUT_GRACE = std::chrono::seconds(2);

// The run as a whole, for an output's closing words.
struct RunTotals {
    unsigned long long frames = 0; // decoded
    unsigned long long bytes = 0;  // read from the port
    double seconds = 0;            // from the first read to the stop
};

// What the outputs have to say when the run ends: each warning becomes a
// line "zorvane: <warning>" on stderr, in list order, before the line about
// dropped frames; `failed` makes the exit status 1 even without drops.
struct Summary {
    std::vector<std::string> warnings;
    bool failed = false;
};

class FrameOutput {
public:
    virtual ~FrameOutput() = default;

    FrameOutput() = default;
    FrameOutput(const FrameOutput &) = delete;
    FrameOutput &operator=(const FrameOutput &) = delete;

    // Reading thread, once, before the first read: the output's own thread,
    // if it has one, starts here.
    virtual void start() {}

    // Reading thread: bytes that one read returned (rx) or one write sent
    // (tx), `micros` after the session's time zero. Called for every read
    // and write as it happens, so that a recording written here loses at
    // most the last read when the process dies. An output that writes here
    // writes on the reading thread: only to a local file, never to
    // something that can stall (a pipe, a socket).
    virtual void link(Direction /*direction*/, const std::uint8_t * /*data*/, std::size_t /*n*/,
                      std::int64_t /*micros*/)
    {
    }

    // Reading thread: a frame, numbered and timed (`stamp`), whose records
    // `frames` holds (frame_line(format, stamp, frames) makes its line);
    // `now` is when it was decoded. Never waits: copy what is needed, hand
    // it to the output's thread, and return. A frame there is no room for
    // is counted in dropped() (or in the output's own summary) and not
    // waited for.
    virtual void frame(const FrameStamp &stamp, const FrameReader &frames,
                       Clock::time_point now) = 0;

    // Reading thread: a warning about the link ("no data from ... for 5 s"),
    // or an empty text when it no longer holds. True when this output shows
    // warnings in place of stderr (the live screen's notice line); every
    // output is told, and the text goes to stderr only when none took it.
    virtual bool notice(const std::string & /*text*/) { return false; }

    // Reading thread, about once a second: the frames every output together
    // has dropped so far (the sum of their dropped()), for an output that
    // shows or sends the run's status.
    virtual void dropped_total(unsigned long long /*frames*/) {}

    // Reading thread (about once a second) and main thread (at the end):
    // frames this output had no room for. They are reported as the run's
    // dropped frames ("the output is not keeping up" while it lasts) and
    // make it fail. Must not wait on the output's thread for long: a count
    // under the output's own lock, or an atomic.
    virtual unsigned long long dropped() const { return 0; }

    // Reading thread, between reads: the output has failed for good (a
    // closed pipe, a full disk); the reading stops, and finish() throws the
    // reason.
    virtual bool failed() const { return false; }

    // Main thread, once the device has been told to stop and the last link()
    // has been made: no more frames come. Returns at once; what is held is
    // sent in finish().
    virtual void close() {}

    // Main thread, after close(): sends or writes what is still held and
    // ends the output's thread. Returns once it has, or, once a stop has
    // been requested (stop_requested()), after OUTPUT_GRACE in which its
    // destination took nothing. Throws the output's own error (Failure, or
    // OutputClosed when standard output's reader left). Returns false when
    // it was left stuck in a write that never ends: it has then put what it
    // could not write into `summary`, and the process ends without waiting
    // on that write again (and without the other outputs' summarize()).
    virtual bool finish(Summary & /*summary*/) { return true; }

    // Main thread, after every output has finished, when frames were
    // decoded: the output's closing words. The output that owns standard
    // output may write there (the live screen's count of frames); warnings
    // go into `summary`.
    virtual void summarize(const RunTotals & /*totals*/, Summary & /*summary*/) {}

    // Main thread, last, after the port has been given back, also when an
    // earlier output was left stuck: a server tells its clients the run has
    // ended, within OUTPUT_GRACE, and stops.
    virtual void end() {}
};

} // namespace tool

#endif
