// zorvane: the host tool. Drives the library through its public header only.
#include <CLI/CLI.hpp>
#include <iostream>
#include <sstream>

#include "errors.hpp"
#include "commands/commands.hpp"
#include "streams/output.hpp"
#include "stop_signals/stop_signals.hpp"
#include "terminal/terminal.hpp"

namespace {

using tool::parse_whole;
using tool::UsageError;

std::uint8_t parse_byte(const std::string &name, const std::string &text)
{
    return static_cast<std::uint8_t>(parse_whole(name, text, 0, 255));
}

void add_monitor(CLI::App &cmd, tool::MonitorOptions &o)
{
    cmd.add_option("--port", o.port, "Serial port, e.g. /dev/ttyUSB0")->required();
    cmd.add_option_function<std::string>(
           "--baud", [&o](const std::string &s) { o.baud = parse_whole("--baud", s, 50, 4000000); },
           "Baud rate (8N1, raw)")
        ->default_str("115200");
    cmd.add_option_function<std::string>(
           "--param1", [&o](const std::string &s) { o.param1 = parse_byte("--param1", s); },
           "First byte of the upload request, 0-255 (or 0x00-0xFF), passed to the device "
           "unchanged")
        ->default_str("0");
    cmd.add_option_function<std::string>(
           "--param2", [&o](const std::string &s) { o.param2 = parse_byte("--param2", s); },
           "Second byte of the upload request, passed to the device unchanged")
        ->default_str("0");
    cmd.add_flag("--json", o.json,
                 "One JSON line per frame: {\"values\":[7 ints],\"table\":[32 ints]}");
    cmd.add_flag("--lines", o.lines, "One text line per frame, even on a terminal");
    cmd.add_option_function<std::string>(
        "--count",
        [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, tool::MAX_COUNT); },
        "Stop after N frames");
    cmd.add_option_function<std::string>(
        "--seconds",
        [&o](const std::string &s) {
            o.seconds = tool::parse_positive("--seconds", s, tool::MAX_SECONDS);
        },
        "Stop after S seconds");
}

void add_simulate(CLI::App &cmd, tool::SimulateOptions &o, bool &pty)
{
    cmd.add_flag("--pty", pty, "Create a pseudo-terminal")->required();
    cmd.add_option_function<std::string>(
           "--rate",
           [&o](const std::string &s) {
               o.rate_hz = tool::parse_positive("--rate", s, tool::MAX_RATE_HZ);
           },
           "Port-data frames per second, at most 2000")
        ->default_str("50");
    cmd.add_flag("--numbered", o.numbered,
                 "Make the last value word the frame's number in its upload (0, 1, 2, ...)");
}

void add_decode(CLI::App &cmd, tool::DecodeOptions &o)
{
    cmd.add_option("files", o.inputs,
                   "Capture files, or - for standard input; each is a stream of its own")
        ->default_str("-");
    cmd.add_flag("--hex", o.hex,
                 "The capture is hex text: plain hex, an xxd dump or a hexdump -C dump");
}

// --values takes 16 numbers, or "-" for sets read from standard input. The
// range depends on --raw, so they are checked once the command is parsed.
void check_sbus_values(tool::SbusOptions &o, const std::vector<std::string> &texts)
{
    if (texts.size() == 1 && texts[0] == "-")
        return;
    if (texts.size() != 16)
        throw UsageError("--values takes 16 channel values, or - to read sets of 16 from "
                         "standard input (found " +
                         std::to_string(texts.size()) + ")");
    const unsigned long top = o.raw ? tool::SBUS_RAW_MAX : tool::SBUS_STANDARD_MAX;
    const std::string name = o.raw ? "--values (with --raw)" : "--values";
    for (const auto &text : texts)
        o.values.push_back(static_cast<std::uint16_t>(parse_whole(name, text, 0, top)));
}

void add_sbus(CLI::App &cmd, tool::SbusOptions &o, std::vector<std::string> &values)
{
    auto *port = cmd.add_option("--port", o.port, "Serial port to write the frames to");
    auto *hex = cmd.add_flag("--hex", o.hex, "Print the frames as hex instead");
    port->excludes(hex);
    cmd.add_option("--values", values,
                   "16 channel values, 0-1200 (standard range), or 0-2047 with --raw; or - to "
                   "read sets of 16 from standard input, one per line")
        ->required()
        ->expected(1, 16);
    cmd.add_flag("--v2", o.v2, "SBUS2 cycling end byte");
    cmd.add_flag("--raw", o.raw, "Values are bus values (0-2047); no scaling");
    cmd.add_option_function<std::string>(
           "--period-ms",
           [&o](const std::string &s) {
               o.period_ms = static_cast<unsigned>(parse_whole("--period-ms", s, 7, 14));
               if (o.period_ms != 7 && o.period_ms != 14)
                   throw UsageError("--period-ms must be 7 or 14, not \"" + s + "\"");
           },
           "Frame period in milliseconds, 7 or 14")
        ->default_str("14");
    cmd.add_option_function<std::string>(
        "--count",
        [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, tool::MAX_COUNT); },
        "Frames to send (default: until stopped; with --hex, one per set)");
    cmd.callback([&o, &values, port, hex] {
        if (port->count() == 0 && hex->count() == 0)
            throw UsageError("sbus needs --port PATH or --hex");
        check_sbus_values(o, values);
    });
}

void add_hid(CLI::App &cmd, tool::HidOptions &o)
{
    auto *game =
        cmd.add_flag("--game-controller", o.game_controller, "Parse game-controller reports");
    auto *compatible = cmd.add_flag("--compatible", "Parse compatible-device reports");
    game->excludes(compatible);
    auto *report = cmd.add_option("report", o.report,
                                  "A 19-byte report in hex, or - for one report per line of "
                                  "standard input");
    auto *input = cmd.add_option("--input", o.input, "A file of reports in hex, one per line");
    report->excludes(input);
    cmd.add_flag("--json", o.json, "JSON output: {\"fields\":[...]} or {\"values\":[...]}");
    cmd.callback([game, compatible, report, input] {
        if (game->count() + compatible->count() != 1)
            throw UsageError("hid needs --game-controller or --compatible");
        if (report->count() + input->count() != 1)
            throw UsageError("hid needs a report, - or --input FILE");
    });
}

// CLI11 says "A subcommand is required" and "argument was not expected";
// a user typed a command, so the answer names commands.
void check_command(const CLI::App &app, int argc, char **argv)
{
    std::string list;
    for (const auto *cmd : app.get_subcommands({}))
        list += (list.empty() ? "" : ", ") + cmd->get_name();
    if (argc < 2)
        throw UsageError("a command is required: " + list);
    const std::string first = argv[1];
    if (first.empty() || first[0] == '-')
        return;
    for (const auto *cmd : app.get_subcommands({}))
        if (first == cmd->get_name())
            return;
    throw UsageError("unknown command \"" + first + "\"; the commands are " + list);
}

// Help and version go through the checked output, so a full disk is seen.
int print(const std::string &text)
{
    tool::write_out(text);
    tool::flush_out();
    return 0;
}

int run(int argc, char **argv)
{
    CLI::App app{"zorvane: talk to the device through the Zorvane library"};
    app.name("zorvane");
    // Windows-style "/option" would make every absolute Unix path an option.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.set_version_flag("--version", ZORVANE_VERSION);
    tool::MonitorOptions monitor;
    tool::SimulateOptions simulate;
    tool::DecodeOptions decode;
    tool::SbusOptions sbus;
    tool::HidOptions hid;
    std::vector<std::string> sbus_values;
    bool pty = false;
    auto *monitor_cmd = app.add_subcommand(
        "monitor", "Request the upload, print every decoded frame, send the stop command");
    add_monitor(*monitor_cmd, monitor);
    auto *simulate_cmd = app.add_subcommand(
        "simulate", "Play the device on a pseudo-terminal (prints its path first)");
    add_simulate(*simulate_cmd, simulate, pty);
    auto *decode_cmd = app.add_subcommand(
        "decode", "Decode a captured stream into JSON lines, one per decoded frame");
    add_decode(*decode_cmd, decode);
    auto *sbus_cmd = app.add_subcommand(
        "sbus", "Send SBUS frames (100000 baud, 8E2, start byte 0x0F) or print them");
    add_sbus(*sbus_cmd, sbus, sbus_values);
    auto *hid_cmd = app.add_subcommand("hid", "Parse 19-byte HID input reports given as hex");
    add_hid(*hid_cmd, hid);

    if (argc == 2 && std::string(argv[1]) == "help")
        return print(app.help());
    check_command(app, argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        const CLI::App *shown = &app;
        for (auto *sub : app.get_subcommands())
            shown = sub;
        return print(shown->help());
    } catch (const CLI::CallForAllHelp &) {
        return print(app.help("", CLI::AppFormatMode::All));
    } catch (const CLI::CallForVersion &) {
        return print(std::string(ZORVANE_VERSION) + "\n");
    } catch (const CLI::ParseError &e) {
        throw UsageError(e.what());
    }

    if (*monitor_cmd)
        return tool::run_monitor(monitor);
    if (*simulate_cmd)
        return tool::run_simulate(simulate);
    if (*decode_cmd)
        return tool::run_decode(decode);
    if (*sbus_cmd)
        return tool::run_sbus(sbus);
    return tool::run_hid(hid);
}

} // namespace

int main(int argc, char **argv)
{
    tool::ignore_closed_pipes();
    tool::prepare_streams();
    try {
        return run(argc, argv);
    } catch (const tool::OutputClosed &) {
        return 0; // whoever read the output left: nothing more to do
    } catch (const UsageError &e) {
        std::cerr << "zorvane: " << e.what() << " (see zorvane --help)\n";
        return tool::EXIT_USAGE;
    } catch (const std::exception &e) {
        std::cerr << "zorvane: " << e.what() << '\n';
        return tool::EXIT_FAILED;
    }
}
