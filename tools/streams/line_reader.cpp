#include "streams/line_reader.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "errors.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/input.hpp"

namespace tool {

namespace {

// How often a wait for a line looks at the stop flag: well within the
// shortest SBUS frame period (7 ms).
constexpr auto STOP_CHECK = std::chrono::milliseconds(3);

} // namespace

// What the reader thread and the caller share. The thread holds it too, so
// it outlives a LineReader that goes while a read is still blocked.
struct LineReader::Shared {
    std::unique_ptr<Input> input;
    std::size_t capacity;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool ended = false;
    bool abandoned = false; // the caller has gone: read nothing more
    std::string error;      // why the input ended early, if it did

    void run()
    {
        std::string line, failure;
        bool more = true;
        while (more) {
            try {
                more = input->read_line(line);
            } catch (const std::exception &e) {
                failure = e.what();
                more = false;
            }
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [this] { return lines.size() < capacity || abandoned; });
            if (abandoned)
                return;
            if (more) {
                lines.push_back(std::move(line));
            } else {
                ended = true;
                error = failure;
            }
            changed.notify_all();
        }
    }
};

LineReader::LineReader(const std::string &path, std::size_t capacity)
    : shared_(std::make_shared<Shared>())
{
    shared_->input = std::make_unique<Input>(path);
    shared_->capacity = capacity == 0 ? 1 : capacity;
    name_ = shared_->input->name();
    start_thread_without_stop_signals([shared = shared_] { shared->run(); }).detach();
}

LineReader::~LineReader()
{
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->abandoned = true;
    shared_->changed.notify_all();
}

LineReader::Next LineReader::next(std::string &line, Clock::time_point until)
{
    std::unique_lock<std::mutex> hold(shared_->lock);
    for (;;) {
        if (!shared_->lines.empty()) {
            line = std::move(shared_->lines.front());
            shared_->lines.pop_front();
            shared_->changed.notify_all(); // room for the reader
            return Next::line;
        }
        if (shared_->ended) {
            if (!shared_->error.empty())
                throw Failure(shared_->error);
            return Next::ended;
        }
        const auto now = Clock::now();
        if (now >= until || stop_requested())
            return Next::none_yet;
        shared_->changed.wait_until(hold, until < now + STOP_CHECK ? until : now + STOP_CHECK);
    }
}

} // namespace tool
