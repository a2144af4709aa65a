/*
 * Runs a writer thread for standard output and decides how long to wait for it. Control goes
 * through start(), close() and finish(), or ends in the destructor when an error cuts the run
 * short. The threads share closed_, finished_ and failure_ under mutex_, and
 * output_bytes_written() shows whether the output still moves. A thread that has ended is joined;
 * one stuck in its write is detached and further output stopped.
 */
#include "outputs/stdout_output.hpp"

#include "outputs/words.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/output.hpp"
#include "terminal/terminal.hpp"

namespace tool {

namespace {

// How often a wait for the writer looks at its progress and the stop flag.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

} // namespace

StdoutWriter::~StdoutWriter()
{
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void StdoutWriter::start()
{
    // The lambda's share keeps the object alive while run() works; shared_from_this() needs a
    // shared_ptr to own it already.
    thread_ = start_thread_without_stop_signals([self = shared_from_this()] { self->run(); });
}

void StdoutWriter::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all(); // the writer, and whoever waits for it to finish
}

bool StdoutWriter::wait_written(bool hurried)
{
    auto progress = output_bytes_written();
    auto since = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
        wake_.wait_for(lock, POLL_INTERVAL);
        const auto now = Clock::now();
        // A byte gone out restarts the grace period, so a slow reader is waited for as long as it
        // takes something. Standstill before a stop request counts too: if it has already lasted
        // OUTPUT_GRACE, the next look gives up.
        if (output_bytes_written() != progress) {
            progress = output_bytes_written();
            since = now;
        } else if ((hurried || stop_requested()) && now - since >= OUTPUT_GRACE) {
            abandoned_ = true;
            return false;
        }
    }
    return true;
}

void StdoutWriter::end()
{
    close();
    if (!thread_.joinable())
        return;
    // abandoned_ remembers a wait that gave up, so the same stuck write does not cost a second
    // grace period.
    if (!abandoned_ && wait_written(true)) {
        thread_.join();
    } else {
        thread_.detach();
        stop_output_for_good();
    }
}

void StdoutWriter::leave()
{
    if (thread_.joinable())
        thread_.detach();
}

void StdoutWriter::rethrow_failure()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_)
        std::rethrow_exception(failure_);
}

void StdoutWriter::run()
{
    try {
        write_all();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
        failed_ = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after a failure too, or wait_written() would go on waiting for a thread that has ended.
    finished_ = true;
    wake_.notify_all();
}

StdoutOutput::StdoutOutput(std::shared_ptr<StdoutWriter> writer, bool screen)
    : writer_(std::move(writer)), screen_(screen)
{
}

StdoutOutput::~StdoutOutput()
{
    if (stuck_)
        return;
    writer_->end();
    if (screen_)
        end_screen();
}

void StdoutOutput::start() { writer_->start(); }

bool StdoutOutput::failed() const { return writer_->failed(); }

void StdoutOutput::close() { writer_->close(); }

bool StdoutOutput::finish(Summary &summary)
{
    if (!writer_->wait_written()) {
        stuck_ = true;
        // Nothing is written after this: the count is the one the output
        // will have shown when the process has ended.
        const auto taken = stop_output_for_good();
        writer_->leave();
        summary.warnings.push_back("stopped with " + frames_text(writer_->unwritten(taken)) +
                                   " not written: nothing was taking the output");
        return false;
    }
    writer_->end();
    if (screen_) {
        end_screen();
        write_out("\n");
    }
    // Thrown only after the thread is joined and the screen given back.
    writer_->rethrow_failure();
    return true;
}

} // namespace tool
