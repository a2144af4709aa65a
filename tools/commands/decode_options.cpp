// zorvane decode: its part of the command line.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"

namespace tool {

namespace {

// Binds decode's files and flags to a DecodeOptions that the parser fills in and run_decode later
// reads. The returned closure shares ownership of that struct, so the Command must be kept until
// the line is parsed and run.
void add_decode(CLI::App &cmd, DecodeOptions &o)
{
    cmd.add_option("files", o.inputs,
                   "Capture files, or - for standard input; each is a stream of its own")
        ->type_name("FILE...")
        ->default_str("-");
    cmd.add_flag("--hex", o.hex,
                 "The capture is hex text: plain hex, an xxd dump or a hexdump -C dump");
    // Bound to no field, as o.csv left false already selects JSON; the handle is kept so that
    // --csv can exclude it.
    auto *json = cmd.add_flag("--json", "One JSON line per frame (the default)");
    cmd.add_flag("--csv", o.csv, "A CSV header, then one row per frame")->excludes(json);
    auto *sbus = cmd.add_flag("--sbus", o.sbus,
                              "The captures are of an SBUS line: its frames, as sbus --read "
                              "--json (or --csv) shows them");
    // Looked up by name, so --hex must already be added here.
    cmd.get_option("--hex")->excludes(sbus);
    add_time(cmd, o.time);
}

} // namespace

Command add_decode_command(CLI::App &app)
{
    auto options = std::make_shared<DecodeOptions>();
    auto *cmd = app.add_subcommand(
        "decode", "Decode a captured stream into JSON lines, one per decoded frame");
    add_decode(*cmd, *options);
    return {cmd, [options] { return run_decode(*options); }};
}

} // namespace tool
