// Where the MQTT client library is not built for the target yet, listen is
// left out of the command line (as simulate is where it cannot run).
#include "commands/commands.hpp"

namespace tool {

Command add_listen_command(CLI::App &) { return {}; }

} // namespace tool
