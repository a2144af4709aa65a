// zorvane: the host tool. Drives the library through its public header only.
#include <CLI/CLI.hpp>
#include <cctype>
#include <iostream>
#include <regex>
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

// A port's name; an empty one ("--port ''", an unset variable) is a usage
// error here rather than a file the system cannot find.
void add_port(CLI::App &cmd, std::string &port, const std::string &what)
{
    cmd.add_option_function<std::string>(
           "--port",
           [&port](const std::string &s) {
               if (s.empty())
                   throw UsageError("--port needs the name of a serial port, e.g. /dev/ttyUSB0 "
                                    "or COM3, not an empty one");
               port = s;
           },
           what)
        ->type_name("PATH");
}

// --time relative|absolute, for the commands that print frames.
void add_time(CLI::App &cmd, tool::TimeStyle &style)
{
    cmd.add_option_function<std::string>(
           "--time",
           [&style](const std::string &s) {
               if (s != "relative" && s != "absolute")
                   throw UsageError("--time must be relative or absolute, not \"" + s + "\"");
               style = s == "absolute" ? tool::TimeStyle::absolute : tool::TimeStyle::relative;
           },
           "Frame times: seconds since the first byte read (relative), or UTC wall-clock time "
           "in ISO 8601 (absolute)")
        ->type_name("WHEN")
        ->default_str("relative");
}

void add_replay(CLI::App &cmd, tool::ReplayOptions &o)
{
    cmd.add_option("file", o.input, "A recording made by monitor --record")
        ->type_name("FILE")
        ->required();
    auto *pty = cmd.add_flag("--pty", o.pty, "Create a pseudo-terminal and print its path first");
    add_port(cmd, o.port, "Serial port to play the device on");
    auto *port = cmd.get_option("--port");
    pty->excludes(port);
    cmd.add_option_function<std::string>(
           "--baud", [&o](const std::string &s) { o.baud = parse_whole("--baud", s, 50, 4000000); },
           "Baud rate for --port (8N1, raw)")
        ->type_name("BAUD")
        ->default_str("115200");
    cmd.add_option_function<std::string>(
           "--speed",
           [&o](const std::string &s) {
               if (s == "0") {
                   o.speed = 0.0;
                   return;
               }
               try {
                   o.speed = tool::parse_positive("--speed", s, tool::MAX_SPEED);
               } catch (const UsageError &) { // 0 is a speed too: say so
                   throw UsageError("--speed must be 0 (as fast as the link takes the bytes) or "
                                    "a number above 0 and at most " +
                                    std::to_string(static_cast<unsigned long>(tool::MAX_SPEED)) +
                                    ", not \"" + s + "\"");
               }
           },
           "Recorded spacing divided by X; 0 sends as fast as the link takes the bytes")
        ->type_name("X")
        ->default_str("1");
    cmd.add_flag("--loop", o.loop, "Start the recording again at its end, until stopped");
    cmd.callback([pty, port] {
        if (pty->count() + port->count() != 1)
            throw UsageError("replay needs --pty or --port PORT");
    });
}

void add_plot(CLI::App &cmd, tool::PlotOptions &o)
{
    cmd.add_option("file", o.input,
                   "A recording, or JSON lines from monitor --json (- for standard input)")
        ->type_name("FILE")
        ->required();
    // What is written follows the name: a name that promises another format
    // (p.png) would hold SVG under it.
    cmd.add_option_function<std::string>(
           "-o,--output",
           [&o](const std::string &s) {
               const auto ends_with = [&s](const char *tail) {
                   const std::string t = tail;
                   if (s.size() <= t.size())
                       return false;
                   for (std::size_t k = 0; k < t.size(); ++k)
                       if (std::tolower(static_cast<unsigned char>(s[s.size() - t.size() + k])) !=
                           t[k])
                           return false;
                   return true;
               };
               if (s != "-" && !ends_with(".svg") && !ends_with(".html"))
                   throw UsageError("plot writes SVG (a name ending in .svg) or the web view's "
                                    "page (.html), or SVG to - (standard output), not \"" +
                                    s + "\"");
               o.output = s;
           },
           "The file to write: NAME.svg, the web view's page for NAME.html, or - for standard "
           "output (SVG)")
        ->type_name("FILE")
        ->required();
}

void add_monitor(CLI::App &cmd, tool::MonitorOptions &o)
{
    add_port(cmd, o.port, "Serial port, e.g. /dev/ttyUSB0 or COM3");
    cmd.get_option("--port")->required();
    cmd.add_option_function<std::string>(
           "--baud", [&o](const std::string &s) { o.baud = parse_whole("--baud", s, 50, 4000000); },
           "Baud rate (8N1, raw)")
        ->type_name("BAUD")
        ->default_str("115200");
    cmd.add_option_function<std::string>(
           "--param1", [&o](const std::string &s) { o.param1 = parse_byte("--param1", s); },
           "First byte of the upload request, 0-255 (or 0x00-0xFF), passed to the device "
           "unchanged")
        ->type_name("BYTE")
        ->default_str("0");
    cmd.add_option_function<std::string>(
           "--param2", [&o](const std::string &s) { o.param2 = parse_byte("--param2", s); },
           "Second byte of the upload request, passed to the device unchanged")
        ->type_name("BYTE")
        ->default_str("0");
    auto *json = cmd.add_flag(
        "--json", o.json,
        "One JSON line per frame: "
        "{\"number\":N,\"time\":T,\"offset\":O,\"values\":[7 ints],\"table\":[32 ints]}");
    auto *lines = cmd.add_flag("--lines", o.lines, "One text line per frame, even on a terminal");
    json->excludes(lines);
    cmd.add_flag("--csv", o.csv, "A CSV header, then one row per frame")
        ->excludes(json)
        ->excludes(lines);
    cmd.add_option("--record", o.record,
                   "Record every read and write on the link to FILE, as it goes")
        ->type_name("FILE");
    add_time(cmd, o.time);
    cmd.add_option_function<std::string>(
           "--count",
           [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, tool::MAX_COUNT); },
           "Stop after N frames")
        ->type_name("N");
    cmd.add_option_function<std::string>(
           "--seconds",
           [&o](const std::string &s) {
               o.seconds = tool::parse_positive("--seconds", s, tool::MAX_SECONDS);
           },
           "Stop after S seconds")
        ->type_name("S");
    cmd.add_option_function<std::string>(
           "--web", [&o](const std::string &s) { o.web = tool::parse_web_address(s); },
           "Serve a live page at http://ADDRESS:PORT/ and the frames as Server-Sent Events at "
           "/frames (ADDRESS: 127.0.0.1 unless named; PORT 0: any free port)")
        ->type_name("[ADDRESS:]PORT");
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
        ->type_name("HZ")
        ->default_str("50");
    cmd.add_flag("--numbered", o.numbered,
                 "Make the last value word the frame's number in its upload (0, 1, 2, ...)");
}

void add_decode(CLI::App &cmd, tool::DecodeOptions &o)
{
    cmd.add_option("files", o.inputs,
                   "Capture files, or - for standard input; each is a stream of its own")
        ->type_name("FILE...")
        ->default_str("-");
    cmd.add_flag("--hex", o.hex,
                 "The capture is hex text: plain hex, an xxd dump or a hexdump -C dump");
    auto *json = cmd.add_flag("--json", "One JSON line per frame (the default)");
    cmd.add_flag("--csv", o.csv, "A CSV header, then one row per frame")->excludes(json);
    auto *sbus = cmd.add_flag("--sbus", o.sbus,
                              "The captures are of an SBUS line: its frames, as sbus --read "
                              "--json (or --csv) shows them");
    cmd.get_option("--hex")->excludes(sbus);
    add_time(cmd, o.time);
}

bool cmd_given(const CLI::Option *option) { return option->count() > 0; }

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

// sbus sends, or with --read shows what a line carries. The options of one
// side are refused on the other, by name.
struct SbusCommand {
    tool::SbusOptions send;
    tool::SbusReadOptions read;
    std::vector<std::string> values;
    bool reading = false;
};

void add_sbus_read_options(CLI::App &cmd, SbusCommand &c, std::vector<CLI::Option *> &read_only)
{
    auto *input = cmd.add_option_function<std::string>(
                         "--input",
                         [&c](const std::string &s) {
                             if (s.empty())
                                 throw UsageError("--input needs the name of a file, or -");
                             c.read.input = s;
                         },
                         "With --read: a capture, a recording or a pipe to read instead of a "
                         "port (- for standard input)")
                      ->type_name("FILE");
    auto *file = cmd.add_option_function<std::string>(
                        "file", [&c](const std::string &s) { c.read.input = s; },
                        "With --read: the same as --input FILE")
                     ->type_name("FILE");
    file->excludes(input);
    auto *json = cmd.add_flag("--json", c.read.json,
                              "With --read: one JSON line per frame: {\"number\":N,\"time\":T,"
                              "\"channels\":[16 ints],\"standard\":[16 ints],\"ch17\":B,"
                              "\"ch18\":B,\"frame_lost\":B,\"failsafe\":B,\"end\":N}");
    auto *csv =
        cmd.add_flag("--csv", c.read.csv, "With --read: a CSV header, then one row per frame");
    auto *lines = cmd.add_flag("--lines", c.read.lines,
                               "With --read: one text line per frame, even on a terminal");
    json->excludes(csv)->excludes(lines);
    csv->excludes(lines);
    auto *seconds = cmd.add_option_function<std::string>(
                           "--seconds",
                           [&c](const std::string &s) {
                               c.read.seconds =
                                   tool::parse_positive("--seconds", s, tool::MAX_SECONDS);
                           },
                           "With --read: stop after S seconds")
                        ->type_name("S");
    auto *record = cmd.add_option("--record", c.read.record,
                                  "With --read --port: record every read on the line to FILE, as "
                                  "it goes")
                       ->type_name("FILE");
    add_time(cmd, c.read.time);
    read_only = {input, file, json, csv, lines, seconds, record, cmd.get_option("--time")};
}

void add_sbus(CLI::App &cmd, SbusCommand &c)
{
    tool::SbusOptions &o = c.send;
    add_port(cmd, o.port, "Serial port to write the frames to (with --read: to read them from)");
    auto *port = cmd.get_option("--port");
    auto *hex = cmd.add_flag("--hex", o.hex, "Print the frames as hex instead");
    port->excludes(hex);
    auto *read = cmd.add_flag("--read", c.reading,
                              "Read frames instead, from --port PATH (100000 baud, 8E2), "
                              "--input FILE or - (standard input), and show them");
    // Any number is taken here, so a wrong count is told in words below.
    auto *values =
        cmd.add_option("--values", c.values,
                       "16 channel values, 0-1200 (standard range), or 0-2047 with "
                       "--raw; or - to read sets of 16 from standard input, one per line")
            ->type_name("V")
            ->expected(1, CLI::detail::expected_max_vector_size);
    auto *v2 = cmd.add_flag("--v2", o.v2, "SBUS2 cycling end byte");
    auto *raw = cmd.add_flag("--raw", o.raw, "Values are bus values (0-2047); no scaling");
    auto *period =
        cmd.add_option_function<std::string>(
               "--period-ms",
               [&o](const std::string &s) {
                   o.period_ms = static_cast<unsigned>(parse_whole("--period-ms", s, 7, 14));
                   if (o.period_ms != 7 && o.period_ms != 14)
                       throw UsageError("--period-ms must be 7 or 14, not \"" + s + "\"");
               },
               "Frame period in milliseconds, 7 or 14")
            ->type_name("MS")
            ->default_str("14");
    cmd.add_option_function<std::string>(
           "--count",
           [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, tool::MAX_COUNT); },
           "Frames to send (default: until stopped; with --hex, one per set); with --read, "
           "frames to show")
        ->type_name("N");
    std::vector<CLI::Option *> read_only;
    add_sbus_read_options(cmd, c, read_only);
    read->excludes(hex);
    for (auto *send_only : {values, v2, raw, period})
        read->excludes(send_only);
    cmd.callback([&c, port, hex, read_only] {
        if (c.reading) {
            c.read.port = c.send.port;
            c.read.count = c.send.count;
            const bool file = cmd_given(read_only[0]) || cmd_given(read_only[1]);
            if (!c.read.port.empty() && file)
                throw UsageError("sbus --read takes --port PATH or a file, not both");
            if (c.read.port.empty() && !file)
                throw UsageError("sbus --read needs --port PATH, --input FILE or - (standard "
                                 "input)");
            if (!c.read.record.empty() && c.read.port.empty())
                throw UsageError("--record needs --port PATH: a file is a record already");
            return;
        }
        for (auto *option : read_only)
            if (cmd_given(option))
                throw UsageError((option->get_name()[0] == '-'
                                      ? option->get_name()
                                      : "a file to read (" + c.read.input + ")") +
                                 " needs --read");
        if (port->count() == 0 && hex->count() == 0)
            throw UsageError("sbus needs --port PATH, --hex or --read");
        if (c.values.empty())
            throw UsageError("sbus needs --values (16 values, or -) or --read");
        check_sbus_values(c.send, c.values);
    });
}

void add_hid(CLI::App &cmd, tool::HidOptions &o)
{
    auto *game =
        cmd.add_flag("--game-controller", o.game_controller, "Parse game-controller reports");
    auto *compatible = cmd.add_flag("--compatible", "Parse compatible-device reports");
    game->excludes(compatible);
    auto *report = cmd.add_option("report", o.report,
                                  "A 19-byte report in hex, or - for reports from standard "
                                  "input")
                       ->type_name("HEX");
    auto *input = cmd.add_option("--input", o.input,
                                 "A file or device of reports: hex, one per line, or with "
                                 "--binary 19 bytes each")
                      ->type_name("FILE");
    report->excludes(input);
    auto *binary = cmd.add_flag("--binary", o.binary,
                                "The reports are binary, 19 bytes each, as a hidraw device "
                                "delivers them");
    cmd.add_flag("--json", o.json, "JSON output: {\"fields\":[11 ints]} or {\"values\":[7 ints]}");
    cmd.callback([&o, game, compatible, report, input, binary] {
        if (game->count() + compatible->count() != 1)
            throw UsageError("hid needs --game-controller or --compatible");
        if (report->count() + input->count() != 1)
            throw UsageError("hid needs a report, - or --input FILE");
        if (input->count() > 0 && o.input.empty())
            throw UsageError("--input needs the name of a file or device, not an empty one");
        if (binary->count() > 0 && input->count() == 0 && o.report != "-")
            throw UsageError("--binary reads reports from --input FILE or -, not from the "
                             "command line");
    });
}

// Where a usage error sends the user: the help of the command they typed,
// once it is known.
std::string help_hint = "zorvane --help";

std::string command_list(const CLI::App &app)
{
    std::string list;
    for (const auto *cmd : app.get_subcommands({}))
        list += (list.empty() ? "" : ", ") + cmd->get_name();
    return list;
}

bool is_help_or_version(const std::string &arg)
{
    return arg == "-h" || arg == "--help" || arg == "--version";
}

// CLI11 says "A subcommand is required" and "argument was not expected";
// a user typed a command, so the answer names commands. Returns the command.
CLI::App *check_command(CLI::App &app, int argc, char **argv)
{
    if (argc < 2)
        throw UsageError("a command is required: " + command_list(app));
    const std::string first = argv[1];
    if (is_help_or_version(first))
        return nullptr;
    if (!first.empty() && first[0] == '-')
        throw UsageError("unknown option \"" + first + "\": zorvane takes a command (" +
                         command_list(app) + "), --help or --version");
    for (auto *cmd : app.get_subcommands({}))
        if (first == cmd->get_name()) {
            help_hint = "zorvane " + first + " --help";
            return cmd;
        }
    if (first == "simulate" && !tool::simulate_unavailable().empty())
        throw UsageError(tool::simulate_unavailable());
    throw UsageError("unknown command \"" + first + "\"; the commands are " + command_list(app));
}

// An option the command does not have is named as such, before CLI11 would
// report a missing required option instead. Values that merely start with a
// dash ("-" for stdin, a negative number) are left to the parsing.
void check_options_known(const CLI::App &cmd, int argc, char **argv)
{
    for (int k = 2; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--")
            return;
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9'))
            continue;
        const std::string name = arg.substr(0, arg.find('='));
        if (!cmd.get_option_no_throw(name))
            throw UsageError("unknown option \"" + name + "\" for zorvane " + cmd.get_name());
    }
}

// CLI11's own wording ("--values: At Most 16 required but received 17",
// "--count: 1 required TEXT missing") put in words. Anything not matched
// here is passed on as CLI11 wrote it.
std::string in_words(const std::string &what, const CLI::App *cmd)
{
    const auto type_of = [cmd](const std::string &name) {
        const CLI::Option *option = cmd ? cmd->get_option_no_throw(name) : nullptr;
        return option ? option->get_type_name() : std::string();
    };
    std::smatch m;
    if (std::regex_match(what, m, std::regex(R"((\S+): At Most 1 required but received \d+)")))
        return m[1].str() + " can be given only once";
    if (std::regex_match(what, m,
                         std::regex(R"((\S+): At Most (\d+) required but received (\d+))")))
        return m[1].str() + " takes at most " + m[2].str() + " values, not " + m[3].str();
    if (std::regex_match(what, m,
                         std::regex(R"((\S+): At least (\d+) required but received (\d+))")))
        return m[1].str() + " takes at least " + m[2].str() + " values, not " + m[3].str();
    if (std::regex_match(what, m, std::regex(R"((\S+): \d+ required \S+ missing)"))) {
        const std::string type = type_of(m[1].str());
        return m[1].str() + " needs a value" + (type.empty() ? "" : " (" + type + ")");
    }
    if (std::regex_match(what, m, std::regex(R"(-*(\S+) was given a disallowed flag override)")))
        return "--" + m[1].str() + " takes no value";
    if (std::regex_match(what, m, std::regex(R"((\S+) excludes (\S+))")))
        return m[1].str() + " and " + m[2].str() + " cannot be used together";
    if (std::regex_match(what, m, std::regex(R"((\S+) requires (\S+))")))
        return m[1].str() + " needs " + m[2].str();
    if (std::regex_match(what, m, std::regex(R"(The following argument was not expected: (.*))")))
        return "unexpected argument \"" + m[1].str() + "\"";
    if (std::regex_match(what, m, std::regex(R"(The following arguments were not expected: (.*))")))
        return "unexpected arguments: " + m[1].str();
    if (std::regex_match(what, m, std::regex(R"(Could not convert: (\S+) = (.*))")))
        return m[1].str() + " cannot be \"" + m[2].str() + "\"";
    return what;
}

// The help shows what each option takes; which options exclude each other
// is said in the descriptions and the manual, not in a column of its own.
class Help : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option *option) const override
    {
        const std::string text = CLI::Formatter::make_option_opts(option);
        return text.substr(0, text.find(" Excludes:"));
    }
};

// No flag takes a value: CLI11 would read "--hex=no" as turning it off.
void flags_take_no_value(CLI::App &app)
{
    for (auto *cmd : app.get_subcommands({}))
        for (auto *option : cmd->get_options())
            option->disable_flag_override(); // (flags only look at it)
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
    auto help = std::make_shared<Help>();
    help->label("SUBCOMMAND", "COMMAND");
    app.formatter(help);
    // Windows-style "/option" would make every absolute Unix path an option.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.set_version_flag("--version", ZORVANE_VERSION);
    tool::MonitorOptions monitor;
    tool::SimulateOptions simulate;
    tool::DecodeOptions decode;
    SbusCommand sbus;
    tool::HidOptions hid;
    tool::ReplayOptions replay;
    tool::PlotOptions plot;
    bool pty = false;
    auto *monitor_cmd = app.add_subcommand(
        "monitor", "Request the upload, print every decoded frame, send the stop command");
    add_monitor(*monitor_cmd, monitor);
    // Only what this system offers is listed (and parsed).
    CLI::App *simulate_cmd = nullptr;
    if (tool::simulate_unavailable().empty()) {
        simulate_cmd = app.add_subcommand(
            "simulate", "Play the device on a pseudo-terminal (prints its path first)");
        add_simulate(*simulate_cmd, simulate, pty);
    }
    auto *decode_cmd = app.add_subcommand(
        "decode", "Decode a captured stream into JSON lines, one per decoded frame");
    add_decode(*decode_cmd, decode);
    auto *sbus_cmd = app.add_subcommand(
        "sbus", "Send SBUS frames (100000 baud, 8E2, start byte 0x0F) or print them; with "
                "--read, show the frames on a line");
    add_sbus(*sbus_cmd, sbus);
    auto *hid_cmd = app.add_subcommand(
        "hid", "Parse 19-byte HID input reports, given as hex or read as binary");
    add_hid(*hid_cmd, hid);
    auto *replay_cmd = app.add_subcommand(
        "replay", "Play the device from a recording: answer the upload request with its reads");
    add_replay(*replay_cmd, replay);
    auto *plot_cmd =
        app.add_subcommand("plot", "Draw a recording or JSON lines as one self-contained SVG "
                                   "(-o NAME.svg), or as the web view's page (-o NAME.html)");
    add_plot(*plot_cmd, plot);
    auto *listen_cmd = tool::add_listen(app);
    flags_take_no_value(app);
    for (auto *cmd : app.get_subcommands({}))
        cmd->group("Commands");
    app.footer("Each command's options: zorvane COMMAND --help. All of it: the manual page, "
               "zorvane(1).");

    // "zorvane help" and "zorvane help COMMAND" are --help in other words.
    if (argc >= 2 && std::string(argv[1]) == "help") {
        if (argc == 2)
            return print(app.help());
        char *asked[] = {argv[0], argv[2], const_cast<char *>("--help")};
        if (argc == 3)
            return run(3, asked);
        throw UsageError("help takes at most one command");
    }
    CLI::App *cmd = check_command(app, argc, argv);
    if (cmd)
        check_options_known(*cmd, argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return print(cmd ? cmd->help("zorvane") : app.help());
    } catch (const CLI::CallForVersion &) {
        return print(std::string(ZORVANE_VERSION) + "\n");
    } catch (const CLI::ParseError &e) {
        throw UsageError(in_words(e.what(), cmd));
    }

    if (*monitor_cmd)
        return tool::run_monitor(monitor);
    if (simulate_cmd && *simulate_cmd)
        return tool::run_simulate(simulate);
    if (*decode_cmd)
        return tool::run_decode(decode);
    if (*sbus_cmd)
        return sbus.reading ? tool::run_sbus_read(sbus.read) : tool::run_sbus(sbus.send);
    if (*replay_cmd)
        return tool::run_replay(replay);
    if (*plot_cmd)
        return tool::run_plot(plot);
    if (listen_cmd && *listen_cmd)
        return tool::run_listen();
    return tool::run_hid(hid);
}

// What a failing command had printed still goes out before its error, as
// far as the output takes it.
void flush_quietly()
{
    try {
        tool::flush_out();
    } catch (...) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    tool::ignore_closed_pipes();
    tool::prepare_streams();
    try {
        const int status = run(argc, argv);
        tool::flush_out(); // the output is the tool's own buffer: nothing flushes it at exit
        return status;
    } catch (const tool::OutputClosed &) {
        return 0; // whoever read the output left: nothing more to do
    } catch (const UsageError &e) {
        flush_quietly();
        std::cerr << "zorvane: " << e.what() << " (see " << help_hint << ")\n";
        return tool::EXIT_USAGE;
    } catch (const std::exception &e) {
        flush_quietly();
        std::cerr << "zorvane: " << e.what() << '\n';
        return tool::EXIT_FAILED;
    }
}
