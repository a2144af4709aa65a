// zorvane simulate needs a pseudo-terminal, which Windows does not have.
#include "errors.hpp"
#include "commands/commands.hpp"

namespace tool {

std::string simulate_unavailable()
{
    return "simulate is available on Linux only: it plays the device on a pseudo-terminal";
}

int run_simulate(const SimulateOptions &) { throw UsageError(simulate_unavailable()); }

} // namespace tool
