// listen --record DIR: one recording per rig, as the monitor at the rig would
// have written it. The upload request first, then each frame as one read of
// the bytes the device sent for it (rebuilt from its records), at the time
// the rig gave it (less the first frame's, so the recording starts at 0),
// and the stop command at the end: decode, replay and plot read it as any
// other recording. A time that goes back (a rig that began again) is kept
// at the time before, since a recording's times never go back.
//
// File names come from rig_file_name(); a file already there is never
// replaced (nor a link followed): the next free NAME~2 ... NAME~9 is taken,
// and past that the rig is not recorded (said).
#ifndef ZORVANE_TOOLS_RIG_RECORDINGS_HPP
#define ZORVANE_TOOLS_RIG_RECORDINGS_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "formats/recording.hpp"
#include "mqtt/rig_messages.hpp"

namespace tool {

class RigRecordings {
public:
    // Creates the folder when it does not exist yet; throws Failure when it
    // cannot be made or is not a folder.
    explicit RigRecordings(const std::string &folder);

    // Records a rig's frame; `wall_now` (microseconds since the epoch) times
    // a frame without a time. Returns what to tell the user (the file a new
    // rig is recorded into, or why it is not), or empty. Throws Failure
    // when a recording cannot be written.
    std::string frame(const std::string &rig, const FrameMessage &m, std::int64_t wall_now);

    // Ends each recording with the stop command and closes it.
    void close();

private:
    struct Recording {
        std::unique_ptr<RecordingWriter> writer; // null: not recorded
        std::int64_t base = 0;                   // the rig's time at the recording's 0
        std::int64_t last = 0;                   // the last event's time in the recording
    };

    std::string open(const std::string &rig, Recording &r, std::int64_t wall_start);

    std::string folder_;
    std::map<std::string, Recording> recordings_;
};

} // namespace tool

#endif
