/*
 * Turns the frames heard from each rig into a recording file of its own. A rig's first frame makes
 * its entry in the map and opens the file with the upload request; later frames find the entry and
 * only append. Both paths share the entry's base and last, which map the rig's clock to the
 * recording's. close() must come after the last frame, since it writes the stop command and closes
 * the writers.
 */
#include "mqtt/rig_recordings.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "errors.hpp"
#include "formats/port_frames.hpp"

namespace tool {

namespace {

constexpr unsigned MAX_COPIES = 9;

} // namespace

RigRecordings::RigRecordings(const std::string &folder) : folder_(folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directory(folder, error);
    if (error || !fs::is_directory(folder, error))
        throw Failure("cannot record into " + folder + ": " +
                      (error ? error.message() : std::string("not a folder")));
}

std::string RigRecordings::open(const std::string &rig, Recording &r, std::int64_t wall_start)
{
    // Only FileExists moves on to the next name; another error from the writer leaves through
    // frame() to the caller.
    for (unsigned copy = 1; copy <= MAX_COPIES; ++copy) {
        const std::string path = folder_ + "/" + rig_file_name(rig, copy);
        try {
            r.writer = std::make_unique<RecordingWriter>(path, wall_start, "", false);
        } catch (const FileExists &) {
            continue;
        }
        std::uint8_t request[7];
        request_upload_port_data(request, 0, 0);
        r.writer->add(0, Direction::tx, request, sizeof request);
        return "recording " + rig_text(rig) + " into " + path;
    }
    return rig_text(rig) + " is not recorded: " + folder_ + "/" + rig_file_name(rig) + " and " +
           std::to_string(MAX_COPIES - 1) + " more copies exist";
}

std::string RigRecordings::frame(const std::string &rig, const FrameMessage &m,
                                 std::int64_t wall_now)
{
    // Only an absolute time can serve as the recording's wall-clock start; a relative one still
    // sets the base, and wall_now gives the start.
    const bool absolute = m.stamp.style == TimeStyle::absolute && m.micros;
    const std::int64_t t = m.micros.value_or(wall_now);
    std::string notice;
    auto found = recordings_.find(rig);
    if (found == recordings_.end()) {
        // The entry stays even when open() finds no free name: its null writer makes later frames
        // return at once, so the refusal is told once.
        found = recordings_.emplace(rig, Recording{}).first;
        found->second.base = t;
        notice = open(rig, found->second, absolute ? t : wall_now);
    }
    Recording &r = found->second;
    if (!r.writer)
        return notice;
    // With base 1000 and last 500, a frame at 1200 would land at 200; base becomes 700, so it
    // lands at 500 and one at 1300 at 600.
    if (t - r.base < r.last)
        r.base = t - r.last; // the rig's clock went back: go on from here
    r.last = t - r.base;
    const Bytes bytes =
        port_data_frame(m.values ? &*m.values : nullptr, m.table ? &*m.table : nullptr);
    r.writer->add(r.last, Direction::rx, bytes.data(), bytes.size());
    return notice;
}

void RigRecordings::close()
{
    for (auto &entry : recordings_) {
        Recording &r = entry.second;
        if (!r.writer)
            continue;
        std::uint8_t stop[5];
        stop_upload_port_data(stop);
        r.writer->add(r.last, Direction::tx, stop, sizeof stop);
        r.writer->close();
    }
}

} // namespace tool
