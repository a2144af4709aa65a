// zorvane simulate: its part of the command line, where this system offers it.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"

namespace tool {

namespace {

void add_simulate(CLI::App &cmd, SimulateOptions &o, bool &pty)
{
    cmd.add_flag("--pty", pty, "Create a pseudo-terminal")->required();
    cmd.add_option_function<std::string>(
           "--rate",
           [&o](const std::string &s) { o.rate_hz = parse_positive("--rate", s, MAX_RATE_HZ); },
           "Port-data frames per second, at most 2000")
        ->type_name("HZ")
        ->default_str("50");
    cmd.add_flag("--numbered", o.numbered,
                 "Make the last value word the frame's number in its upload (0, 1, 2, ...)");
}

} // namespace

Command add_simulate_command(CLI::App &app)
{
    // Only what this system offers is listed (and parsed).
    if (!simulate_unavailable().empty())
        return {};
    struct Parsed {
        SimulateOptions options;
        bool pty = false;
    };
    auto parsed = std::make_shared<Parsed>();
    auto *cmd = app.add_subcommand("simulate",
                                   "Play the device on a pseudo-terminal (prints its path first)");
    add_simulate(*cmd, parsed->options, parsed->pty);
    return {cmd, [parsed] { return run_simulate(parsed->options); }};
}

} // namespace tool
