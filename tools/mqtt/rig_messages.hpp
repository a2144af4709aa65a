// What a rig publishes, as listen reads it: PREFIX/frames carries one
// frame's JSON line (the monitor's --json line), PREFIX/status a JSON object
// whose "state" is live, ended or offline. Every message is untrusted: one
// that is not of this form is refused here, and a rig's name (its topic
// less the last level) is escaped wherever it is written.
#ifndef ZORVANE_TOOLS_RIG_MESSAGES_HPP
#define ZORVANE_TOOLS_RIG_MESSAGES_HPP

#include <cstddef>
#include <optional>
#include <string>

#include "formats/frame_lines.hpp"
#include "zorvane.h"

namespace tool {

// Bigger messages are refused: a frame line with an absolute time and every
// record is under 400 bytes.
constexpr std::size_t RIG_MESSAGE_MAX = 4096;
// Longer rig names are refused: a name is shown on every line and becomes a
// file's name.
constexpr std::size_t RIG_NAME_MAX = 200;

struct FrameMessage {
    FrameStamp stamp;                   // number, time (as the rig wrote it) and offset
    std::optional<std::int64_t> micros; // the time in microseconds (since the epoch if absolute)
    std::optional<port_values> values;
    std::optional<port_table> table;
};

// A frame line, or nothing when the text is not one.
std::optional<FrameMessage> parse_frame_message(const char *data, std::size_t size);

enum class RigState { unknown, live, ended, offline };
const char *state_name(RigState state);

// A status message's state, or nothing when the text is not a status.
std::optional<RigState> parse_status_message(const char *data, std::size_t size);

// Where a topic's message belongs: the rig (the topic less its last level)
// and whether it is a frame or a status. Nothing for any other topic.
struct RigTopic {
    std::string rig;
    bool frames = false;
};
std::optional<RigTopic> rig_topic(const std::string &topic);

// A rig's name in a text line: printable characters as they are; control
// characters, backslash, spaces and the invisible characters that reorder or
// hide text (bidirectional controls, line separators) as \xNN or \u{NNNN};
// bytes that are not UTF-8 as \xNN.
std::string rig_text(const std::string &name);
// In a CSV field: quoted where needed, the rest as rig_text.
std::string rig_csv(const std::string &name);
// As a JSON string, quotes included.
std::string rig_json(const std::string &name);

// The file a rig is recorded into, inside the recordings' folder:
// percent-encoded (letters, digits, '-', '_', '.' kept, every other byte as
// %XX, a leading '.' too), so no name can climb out of the folder, hide,
// or hold a separator or a control character; names that Windows keeps for
// devices (CON, NUL, COM1...) get their first letter encoded. A name over
// 160 characters so encoded is cut there and ends in '~' and a hash of the
// whole name. `copy` > 1 adds "~N" (a file of that name existed).
std::string rig_file_name(const std::string &name, unsigned copy = 1);

} // namespace tool

#endif
