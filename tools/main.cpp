// zorvane: the host tool. Drives the library through its public header only.
#include <CLI/CLI.hpp>
#include <iostream>

#include "common.hpp"
#include "serial_port.hpp"

namespace {

constexpr int EXIT_RUNTIME_ERROR = 1;
constexpr int EXIT_USAGE = 2;

CLI::App *add_monitor(CLI::App &app, tool::MonitorOptions &o)
{
    auto *cmd = app.add_subcommand(
        "monitor", "Request the upload, print each decoded update, send the stop command");
    cmd->add_option("--port", o.port, "Serial port, e.g. /dev/ttyUSB0")->required();
    cmd->add_option("--baud", o.baud, "Baud rate (8N1, raw)")
        ->capture_default_str()
        ->check(CLI::Range(50u, 4000000u));
    cmd->add_option("--param1", o.param1, "First upload request parameter, 0-255")
        ->capture_default_str();
    cmd->add_option("--param2", o.param2, "Second upload request parameter, 0-255")
        ->capture_default_str();
    cmd->add_flag("--json", o.json,
                  "One JSON object per update: {\"values\":[...],\"table\":[...]}");
    cmd->add_option("--count", o.count, "Stop after N updates")->check(CLI::PositiveNumber);
    cmd->add_option("--seconds", o.seconds, "Stop after S seconds")->check(CLI::PositiveNumber);
    return cmd;
}

CLI::App *add_simulate(CLI::App &app, tool::SimulateOptions &o, bool &pty)
{
    auto *cmd = app.add_subcommand("simulate",
                                   "Play the device on a pseudo-terminal (prints its path first)");
    cmd->add_flag("--pty", pty, "Create a pseudo-terminal")->required();
    cmd->add_option("--rate", o.rate_hz, "Port-data frames per second")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 2000.0));
    return cmd;
}

CLI::App *add_decode(CLI::App &app, std::string &input, bool &hex)
{
    auto *cmd = app.add_subcommand(
        "decode", "Decode a captured stream into JSON lines, one per decoded frame");
    cmd->add_option("file", input, "Capture file, or - for standard input")->default_str("-");
    cmd->add_flag("--hex", hex, "The capture is hex text");
    return cmd;
}

CLI::App *add_sbus(CLI::App &app, tool::SbusOptions &o)
{
    auto *cmd = app.add_subcommand(
        "sbus", "Send SBUS frames (100000 baud, 8E2, start byte 0x0F) or print them");
    auto *port = cmd->add_option("--port", o.port, "Serial port to write the frames to");
    auto *hex = cmd->add_flag("--hex", o.hex, "Print the frames as hex instead");
    port->excludes(hex);
    cmd->add_option("--values", o.values, "16 channel values (standard range, 1200 full scale)")
        ->required()
        ->expected(16)
        ->check(CLI::Range(0u, 65535u));
    cmd->add_flag("--v2", o.v2, "SBUS2 cycling end byte");
    cmd->add_flag("--raw", o.raw, "Values are bus values (0-2047) already; no scaling");
    cmd->add_option("--period-ms", o.period_ms, "Frame period")
        ->capture_default_str()
        ->check(CLI::IsMember({7u, 14u}));
    cmd->add_option("--count", o.count, "Frames to send (default: until stopped; 1 with --hex)")
        ->check(CLI::PositiveNumber);
    cmd->callback([port, hex] {
        if (port->count() == 0 && hex->count() == 0)
            throw CLI::ValidationError("--port or --hex", "one of them is required");
    });
    return cmd;
}

CLI::App *add_hid(CLI::App &app, std::string &game, std::string &compatible)
{
    auto *cmd = app.add_subcommand("hid", "Parse one 19-byte HID input report given as hex");
    auto *g = cmd->add_option("--game-controller", game, "A game-controller report");
    auto *c = cmd->add_option("--compatible", compatible, "A compatible-device report");
    g->excludes(c);
    cmd->require_option(1);
    return cmd;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"zorvane: talk to the device through the Zorvane library"};
    app.require_subcommand(1);
    app.set_version_flag("--version", ZORVANE_VERSION);
    tool::MonitorOptions monitor;
    tool::SimulateOptions simulate;
    tool::SbusOptions sbus;
    bool pty = false, hex = false;
    std::string input = "-", game, compatible;
    auto *monitor_cmd = add_monitor(app, monitor);
    auto *simulate_cmd = add_simulate(app, simulate, pty);
    auto *decode_cmd = add_decode(app, input, hex);
    auto *sbus_cmd = add_sbus(app, sbus);
    auto *hid_cmd = add_hid(app, game, compatible);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "zorvane: " << e.what() << " (see zorvane --help)\n";
        return EXIT_USAGE;
    }

    try {
        if (*monitor_cmd)
            return tool::run_monitor(monitor);
        if (*simulate_cmd)
            return tool::run_simulate(simulate);
        if (*decode_cmd)
            return tool::run_decode(input, hex);
        if (*sbus_cmd)
            return tool::run_sbus(sbus);
        if (*hid_cmd)
            return tool::run_hid(game, compatible);
    } catch (const std::exception &e) {
        std::cerr << "zorvane: " << e.what() << '\n';
        return EXIT_RUNTIME_ERROR;
    }
    return EXIT_USAGE;
}
