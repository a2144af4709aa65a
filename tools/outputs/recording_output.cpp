// Written on the reading thread, unlike every other output: the file is a
// local one, and a write there as each read returns means a crash or a
// pulled cable loses at most the last read.
#include "outputs/recording_output.hpp"

namespace tool {

namespace {

class RecordingOutput : public FrameOutput {
public:
    RecordingOutput(const std::string &path, std::int64_t wall_start) : recording_(path, wall_start)
    {
    }

    void link(Direction direction, const std::uint8_t *data, std::size_t n,
              std::int64_t micros) override
    {
        if (n > 0)
            recording_.add(micros, direction, data, n);
    }

    // The frames are in the bytes.
    void frame(const FrameStamp &, const FrameReader &, Clock::time_point) override {}

    bool finish(Summary &) override
    {
        recording_.close();
        return true;
    }

private:
    RecordingWriter recording_;
};

} // namespace

std::unique_ptr<FrameOutput> make_recording_output(const std::string &path, std::int64_t wall_start)
{
    return std::make_unique<RecordingOutput>(path, wall_start);
}

} // namespace tool
