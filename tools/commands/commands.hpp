// The commands, one file each in this folder: main() reads the command line
// into the command's options and calls its entry point, whose result is the
// exit status. A command that cannot do its work throws (errors.hpp).
#ifndef ZORVANE_TOOLS_COMMANDS_HPP
#define ZORVANE_TOOLS_COMMANDS_HPP

#include <string>

#include "commands/options.hpp"

namespace CLI {
class App;
}

namespace tool {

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
// listen.cpp: the command and its options, and its run once parsed.
CLI::App *add_listen(CLI::App &app);
int run_listen();

} // namespace tool

#endif
