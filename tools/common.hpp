// What the host tool's commands share: printing records, hex text, and the
// stop request from SIGINT and SIGTERM.
#ifndef ZORVANE_TOOLS_COMMON_HPP
#define ZORVANE_TOOLS_COMMON_HPP

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zorvane.h"

namespace tool {

// A failure to report on one line and exit non-zero.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One JSON object on one line: {"values":[7 ints],"table":[32 ints]}.
std::string records_json(const port_values &values, const port_table &table);

// The same records as a readable table (several lines, each ending in \n).
std::string records_table(const port_values &values, const port_table &table);

// Hex text to bytes; spaces, newlines, ':' and ',' between bytes are allowed.
std::vector<std::uint8_t> parse_hex(const std::string &text);

std::string to_hex(const std::uint8_t *data, std::size_t size);

// SIGINT and SIGTERM set a flag rather than end the process, so commands can
// finish cleanly (the monitor sends the stop command).
void install_stop_handlers();
bool stop_requested();

struct MonitorOptions {
    std::string port;
    unsigned baud = 115200;
    std::uint8_t param1 = 0;
    std::uint8_t param2 = 0;
    bool json = false;
    std::optional<unsigned long> count;
    std::optional<double> seconds;
};

struct SimulateOptions {
    double rate_hz = 50.0;
};

struct SbusOptions {
    std::string port;
    bool hex = false;
    std::vector<unsigned> values;
    bool v2 = false;
    bool raw = false;
    unsigned period_ms = 14;
    std::optional<unsigned long> count;
};

int run_monitor(const MonitorOptions &options);
int run_simulate(const SimulateOptions &options);
int run_decode(const std::string &input, bool hex);
int run_sbus(const SbusOptions &options);
int run_hid(const std::string &game_controller_hex, const std::string &compatible_hex);

} // namespace tool

#endif
