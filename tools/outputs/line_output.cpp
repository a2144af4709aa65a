// The reading thread queues each frame; the writer makes its line, in a
// batch at a time. When the output falls so far behind that the queue is
// full, frames are dropped and counted.
#include "outputs/line_output.hpp"

#include "formats/frames.hpp"
#include "outputs/line_queue.hpp"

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

class LineWriter : public LineQueue<Record> {
public:
    explicit LineWriter(FrameFormat format) : LineQueue(QUEUE_FRAMES, BATCH_FRAMES), format_(format)
    {
    }

private:
    std::string header() const override { return frame_lines_header(format_); }

    void append_line(std::string &lines, const Record &r) const override
    {
        lines += frame_line(format_, r.stamp, r.have_values ? &r.values : nullptr,
                            r.have_table ? &r.table : nullptr);
    }

    const FrameFormat format_;
};

class LineOutput : public StdoutOutput {
public:
    explicit LineOutput(const std::shared_ptr<LineWriter> &writer)
        : StdoutOutput(writer, false), writer_(*writer)
    {
    }

    void frame(const FrameStamp &stamp, const FrameReader &frames, Clock::time_point) override
    {
        writer_.add(Record{stamp, frames.have_values(), frames.have_table(), frames.values(),
                           frames.table()});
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
