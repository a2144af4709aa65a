// zorvane replay: its part of the command line.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"

namespace tool {

namespace {

void add_replay(CLI::App &cmd, ReplayOptions &o)
{
    cmd.add_option("file", o.input, "A recording made by monitor --record")
        ->type_name("FILE")
        ->required();
    auto *pty = cmd.add_flag("--pty", o.pty, "Create a pseudo-terminal and print its path first");
    add_port(cmd, o.port, "Serial port to play the device on");
    auto *port = cmd.get_option("--port");
    // This covers only both being given; the callback below covers neither.
    pty->excludes(port);
    cmd.add_option_function<std::string>(
           "--baud", [&o](const std::string &s) { o.baud = parse_whole("--baud", s, 50, 4000000); },
           "Baud rate for --port (8N1, raw)")
        ->type_name("BAUD")
        ->default_str("115200");
    cmd.add_option_function<std::string>(
           "--speed",
           [&o](const std::string &s) {
               // Zero is taken here because parse_positive refuses it. Replayer::send_next tests
               // for a speed above 0 before it works out a due time, so the spacing is never
               // divided by zero.
               if (s == "0") {
                   o.speed = 0.0;
                   return;
               }
               // parse_positive's own message would leave out 0, so its error is replaced by one
               // that names both choices.
               try {
                   o.speed = parse_positive("--speed", s, MAX_SPEED);
               } catch (const UsageError &) { // 0 is a speed too: say so
                   throw UsageError("--speed must be 0 (as fast as the link takes the bytes) or "
                                    "a number above 0 and at most " +
                                    std::to_string(static_cast<unsigned long>(MAX_SPEED)) +
                                    ", not \"" + s + "\"");
               }
           },
           "Recorded spacing divided by X; 0 sends as fast as the link takes the bytes")
        ->type_name("X")
        ->default_str("1");
    cmd.add_flag("--loop", o.loop, "Start the recording again at its end, until stopped");
    // Runs once the subcommand's options have been parsed, when the counts are final. With neither
    // option the sum is 0 and the command stops with a usage error before run_replay opens a link.
    cmd.callback([pty, port] {
        if (pty->count() + port->count() != 1)
            throw UsageError("replay needs --pty or --port PORT");
    });
}

} // namespace

Command add_replay_command(CLI::App &app)
{
    // The parse fills this struct through references after the function returns; the returned
    // callback's copy of the pointer keeps it alive until run_replay has used it.
    auto options = std::make_shared<ReplayOptions>();
    auto *cmd = app.add_subcommand(
        "replay", "Play the device from a recording: answer the upload request with its reads");
    add_replay(*cmd, *options);
    return {cmd, [options] { return run_replay(*options); }};
}

} // namespace tool
