// The reading thread queues each frame; the writer takes a batch at a time,
// writes it and flushes once. When the output falls so far behind that the
// queue is full, frames are dropped and counted.
#include "outputs/line_output.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "formats/frames.hpp"
#include "outputs/stdout_output.hpp"
#include "streams/output.hpp"

namespace tool {

namespace {

// Frames held for an output that has fallen behind: 4 s at 2,000 frames/s,
// under a megabyte.
constexpr std::size_t QUEUE_FRAMES = 8192;
// Frames the writer takes from the queue at a time, written before one flush.
constexpr std::size_t BATCH_FRAMES = 256;

// A frame as it is queued: its number and time, and its records (a record
// no frame has filled yet is shown as such).
struct Record {
    FrameStamp stamp;
    bool have_values, have_table;
    port_values values;
    port_table table;
};

class LineWriter : public StdoutWriter {
public:
    explicit LineWriter(FrameFormat format) : format_(format) {}

    // False when the queue is full and the frame is dropped.
    bool add(const FrameReader &reader, const FrameStamp &stamp)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() >= QUEUE_FRAMES) {
                ++dropped_;
                return false;
            }
            queue_.push_back(Record{stamp, reader.have_values(), reader.have_table(),
                                    reader.values(), reader.table()});
        }
        wake_.notify_one();
        return true;
    }

    unsigned long long dropped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

    // Frames not written whole, once `taken` bytes of the output have gone
    // out: those queued, and those taken by the writer whose line ends past
    // what went out (still in the buffer, or in a write that never ended).
    unsigned long long unwritten(unsigned long long taken) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto gone = std::upper_bound(line_ends_.begin(), line_ends_.end(), taken);
        return queue_.size() + static_cast<unsigned long long>(line_ends_.end() - gone);
    }

private:
    void write_all() override
    {
        write_out(frame_lines_header(format_));
        std::vector<Record> batch;
        std::vector<unsigned long long> ends;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty())
                    return; // closed, and all written
                const std::size_t n = std::min(queue_.size(), BATCH_FRAMES);
                batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
                line_ends_.assign(n, NOT_YET); // in hand, not written
            }
            // Each line's end in the output, so that the frames not written
            // can be told from the bytes that went out.
            std::string lines;
            ends.clear();
            for (const auto &r : batch) {
                lines += frame_line(format_, r.stamp, r.have_values ? &r.values : nullptr,
                                    r.have_table ? &r.table : nullptr);
                ends.push_back(output_bytes_given() + lines.size());
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                line_ends_ = ends;
            }
            write_out(lines);
            flush_out();
        }
    }

    const FrameFormat format_;
    std::deque<Record> queue_;
    // Where the lines of the frames taken from the queue last end in the
    // output (as counted by output_bytes_given), in order; NOT_YET before
    // they are made.
    static constexpr unsigned long long NOT_YET = ~0ULL;
    std::vector<unsigned long long> line_ends_;
    unsigned long long dropped_ = 0;
};

class LineOutput : public StdoutOutput {
public:
    explicit LineOutput(const std::shared_ptr<LineWriter> &writer)
        : StdoutOutput(writer, false), writer_(*writer)
    {
    }

    void frame(const FrameStamp &stamp, const FrameReader &frames, Clock::time_point) override
    {
        writer_.add(frames, stamp);
    }

    unsigned long long dropped() const override { return writer_.dropped(); }

private:
    LineWriter &writer_; // kept alive by the share StdoutOutput holds
};

} // namespace

std::unique_ptr<FrameOutput> make_line_output(FrameFormat format)
{
    return std::make_unique<LineOutput>(std::make_shared<LineWriter>(format));
}

} // namespace tool
