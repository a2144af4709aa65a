// Where the MQTT client library is not built for the target yet, listen is
// left out of the command line (as simulate is where it cannot run).
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"

namespace tool {

CLI::App *add_listen(CLI::App &) { return nullptr; }

int run_listen() { return 0; }

} // namespace tool
