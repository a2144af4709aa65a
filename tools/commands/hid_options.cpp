// zorvane hid: its part of the command line.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"

namespace tool {

namespace {

// Declares hid's options and, once the subcommand is parsed, checks the combinations that
// excludes() cannot express. The parser writes into a HidOptions owned by the closure that calls
// run_hid; the callback holds only a reference to it, so the returned Command must outlive
// parsing.
void add_hid(CLI::App &cmd, HidOptions &o)
{
    auto *game =
        cmd.add_flag("--game-controller", o.game_controller, "Parse game-controller reports");
    // Stored in no field: run_hid parses a report as compatible whenever o.game_controller is
    // false, so giving neither flag has to be refused in the callback.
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
        // An empty name still counts as given and passes the check above, but run_hid would take
        // it as no --input and turn to the report argument.
        if (input->count() > 0 && o.input.empty())
            throw UsageError("--input needs the name of a file or device, not an empty one");
        // run_hid looks at o.binary only when it opens an input, so beside a report typed as hex
        // the flag would be silently ignored.
        if (binary->count() > 0 && input->count() == 0 && o.report != "-")
            throw UsageError("--binary reads reports from --input FILE or -, not from the "
                             "command line");
    });
}

} // namespace

Command add_hid_command(CLI::App &app)
{
    auto options = std::make_shared<HidOptions>();
    auto *cmd = app.add_subcommand(
        "hid", "Parse 19-byte HID input reports, given as hex or read as binary");
    add_hid(*cmd, *options);
    return {cmd, [options] { return run_hid(*options); }};
}

} // namespace tool
