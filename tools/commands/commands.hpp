// The commands, one file each in this folder, each with its part of the
// command line beside it in <name>_options.cpp. A command is added in three
// steps, and main.cpp sees only the last:
//
//   1. its options struct in options.hpp (shared options: add_port,
//      add_time, parse_whole, ... there too);
//   2. <name>.cpp: int run_<name>(const <Name>Options &), whose result is
//      the exit status; a command that cannot do its work throws
//      (errors.hpp);
//   3. <name>_options.cpp: Command add_<name>_command(CLI::App &app), which
//      adds the subcommand, its help and options, and returns what runs it
//      once the line is parsed; declared below, and called from main.cpp's
//      list of commands (one line; their order is the help's).
//
// main() does the rest: unknown commands and options, usage errors in words,
// --help and --version, and the exit status of an error.
#ifndef ZORVANE_TOOLS_COMMANDS_HPP
#define ZORVANE_TOOLS_COMMANDS_HPP

#include <functional>
#include <string>

#include "commands/options.hpp"

namespace tool {

// A command on the command line: its subcommand (null when this system does
// not offer it: it is then left out of the help), and what runs it with the
// options parsed into it.
struct Command {
    CLI::App *app = nullptr;
    std::function<int()> run;
};

Command add_monitor_command(CLI::App &app);  // monitor_options.cpp
Command add_simulate_command(CLI::App &app); // simulate_options.cpp
Command add_decode_command(CLI::App &app);   // decode_options.cpp
Command add_sbus_command(CLI::App &app);     // sbus_options.cpp: sbus and sbus --read
Command add_hid_command(CLI::App &app);      // hid_options.cpp
Command add_replay_command(CLI::App &app);   // replay_options.cpp
Command add_plot_command(CLI::App &app);     // plot_options.cpp

int run_monitor(const MonitorOptions &options);   // monitor.cpp
int run_simulate(const SimulateOptions &options); // simulate_posix.cpp, simulate_windows.cpp
// Why simulate cannot run on this system, or empty where it can; a command
// the system does not offer is left out of the help.
std::string simulate_unavailable();
int run_decode(const DecodeOptions &options);      // decode.cpp
int run_sbus(const SbusOptions &options);          // sbus.cpp
int run_sbus_read(const SbusReadOptions &options); // sbus_read.cpp
int run_decode_sbus(const DecodeOptions &options); // sbus_read.cpp: decode --sbus
int run_hid(const HidOptions &options);            // hid.cpp
int run_replay(const ReplayOptions &options);      // replay.cpp
int run_plot(const PlotOptions &options);          // plot.cpp

} // namespace tool

#endif
