// What the two outputs on standard output share (lines, line_output.cpp, and
// the live screen, live_output.cpp): a thread that writes there, so that the
// reading thread never waits on a terminal or a pipe, and the end of that
// thread, which may be stuck in a write nobody takes.
#ifndef ZORVANE_TOOLS_STDOUT_OUTPUT_HPP
#define ZORVANE_TOOLS_STDOUT_OUTPUT_HPP

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "outputs/frame_output.hpp"

namespace tool {

// The writer's side. The thread owns a share of it: a thread given up on at
// shutdown, still in its write, may wake while the monitor ends and must
// find everything it uses still there.
class StdoutWriter : public std::enable_shared_from_this<StdoutWriter> {
public:
    StdoutWriter() = default;
    // The last share goes with a thread that has ended, or with the writer
    // itself once it was given up on (it cannot wait for itself).
    virtual ~StdoutWriter();

    StdoutWriter(const StdoutWriter &) = delete;
    StdoutWriter &operator=(const StdoutWriter &) = delete;

    void start();

    // No more frames will come: the writer writes what it holds and ends.
    void close();

    // Waits until the writer has written everything and ended. Gives up
    // (false) when the output takes nothing for OUTPUT_GRACE once a stop has
    // been requested, or, when `hurried` (on the way out after an error),
    // whether or not one has.
    bool wait_written(bool hurried = false);

    // Ends the writer: at once when it has written everything, after
    // OUTPUT_GRACE when its output takes nothing (it is then left in its
    // write, for the process to end without it, and writes nothing more).
    void end();

    // After wait_written() gave up: the writer is left in its write, to end
    // with the process or, should the write return, on its own.
    void leave();

    bool failed() const { return failed_.load(); }

    // The writer's error (a full disk, a closed pipe), if it had one.
    void rethrow_failure();

    // Frames not written whole, once `taken` bytes of the output have gone
    // out.
    virtual unsigned long long unwritten(unsigned long long /*taken*/) { return 0; }

protected:
    // The thread's work: returns once closed_ is set and all is written.
    virtual void write_all() = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool closed_ = false; // under mutex_

private:
    void run();

    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// A FrameOutput on standard output, written by `writer`; `screen` when it
// holds the terminal's screen (begin_screen), given back when it ends.
class StdoutOutput : public FrameOutput {
public:
    StdoutOutput(std::shared_ptr<StdoutWriter> writer, bool screen);
    // On the way out after an error: the writer ends before the terminal is
    // given back, so no drawing comes after it.
    ~StdoutOutput() override;

    void start() override;
    bool failed() const override;
    void close() override;
    bool finish(Summary &summary) override;

private:
    // Shared with the writer thread, which may outlive the monitor.
    const std::shared_ptr<StdoutWriter> writer_;
    const bool screen_;
    bool stuck_ = false;
};

} // namespace tool

#endif
