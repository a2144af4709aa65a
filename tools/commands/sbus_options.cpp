// zorvane sbus (sending) and sbus --read: their part of the command line.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"

namespace tool {

namespace {

// --values takes 16 numbers, or "-" for sets read from standard input. The
// range depends on --raw, so they are checked once the command is parsed.
void check_sbus_values(SbusOptions &o, const std::vector<std::string> &texts)
{
    // Leaves `o.values` empty, and `run_sbus` takes an empty set as the sign to read sets from
    // standard input.
    if (texts.size() == 1 && texts[0] == "-")
        return;
    if (texts.size() != 16)
        throw UsageError("--values takes 16 channel values, or - to read sets of 16 from "
                         "standard input (found " +
                         std::to_string(texts.size()) + ")");
    // The limit follows the scale in use: 1500 is refused as a standard value but accepted with
    // --raw, whose range ends at 2047. The name passed to `parse_whole` tells the user which range
    // applied.
    const unsigned long top = o.raw ? SBUS_RAW_MAX : SBUS_STANDARD_MAX;
    const std::string name = o.raw ? "--values (with --raw)" : "--values";
    for (const auto &text : texts)
        o.values.push_back(static_cast<std::uint16_t>(parse_whole(name, text, 0, top)));
}

// sbus sends, or with --read shows what a line carries. The options of one
// side are refused on the other, by name.
struct SbusCommand {
    SbusOptions send;
    SbusReadOptions read;
    // Kept as text because "-" is not a number and the range is not known until --raw has been
    // seen; `check_sbus_values` turns them into `send.values`.
    std::vector<std::string> values;
    bool reading = false;
};

// Fills `read_only` with every option that makes sense only with --read, so that the callback in
// `add_sbus` can refuse them when sending.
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
    // Both store into `c.read.input`, so giving both would let one silently replace the other.
    file->excludes(input);
    auto *json = cmd.add_flag("--json", c.read.json,
                              "With --read: one JSON line per frame: {\"number\":N,\"time\":T,"
                              "\"channels\":[16 ints],\"standard\":[16 ints],\"ch17\":B,"
                              "\"ch18\":B,\"frame_lost\":B,\"failsafe\":B,\"end\":N}");
    auto *csv =
        cmd.add_flag("--csv", c.read.csv, "With --read: a CSV header, then one row per frame");
    auto *lines = cmd.add_flag("--lines", c.read.lines,
                               "With --read: one text line per frame, even on a terminal");
    // An exclusion works in both directions, so these three cover every pair of output forms.
    json->excludes(csv)->excludes(lines);
    csv->excludes(lines);
    auto *seconds = cmd.add_option_function<std::string>(
                           "--seconds",
                           [&c](const std::string &s) {
                               // Without --seconds the value stays unset, and `deadline_of` then
                               // gives a deadline that never comes.
                               c.read.seconds = parse_positive("--seconds", s, MAX_SECONDS);
                           },
                           "With --read: stop after S seconds")
                        ->type_name("S");
    auto *record = cmd.add_option("--record", c.read.record,
                                  "With --read --port: record every read on the line to FILE, as "
                                  "it goes")
                       ->type_name("FILE");
    // Must come before the `get_option("--time")` below, which throws if the option does not exist
    // yet.
    add_time(cmd, c.read.time);
    // The order matters for the first two: the callback in `add_sbus` looks at entries 0 and 1 to
    // learn whether an input was named.
    read_only = {input, file, json, csv, lines, seconds, record, cmd.get_option("--time")};
}

void add_sbus(CLI::App &cmd, SbusCommand &c)
{
    SbusOptions &o = c.send;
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
                   // The range check alone would let 8 to 13 through: 20 is refused here, while 10
                   // passes and is refused by the next test.
                   o.period_ms = static_cast<unsigned>(parse_whole("--period-ms", s, 7, 14));
                   if (o.period_ms != 7 && o.period_ms != 14)
                       throw UsageError("--period-ms must be 7 or 14, not \"" + s + "\"");
               },
               "Frame period in milliseconds, 7 or 14")
            ->type_name("MS")
            ->default_str("14");
    // Used by both sides: it is stored in `send`, and the callback copies it to `read` when --read
    // is given.
    cmd.add_option_function<std::string>(
           "--count",
           [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, MAX_COUNT); },
           "Frames to send (default: until stopped; with --hex, one per set); with --read, "
           "frames to show")
        ->type_name("N");
    std::vector<CLI::Option *> read_only;
    add_sbus_read_options(cmd, c, read_only);
    read->excludes(hex);
    // --port and --count are left out because reading uses them too.
    for (auto *send_only : {values, v2, raw, period})
        read->excludes(send_only);
    // Runs once the whole command line is parsed, so the order of the options does not matter.
    // `read_only` is captured by copy because the local vector is gone by then; `c` is a reference
    // and must still be alive.
    cmd.callback([&c, port, hex, read_only] {
        if (c.reading) {
            c.read.port = c.send.port;
            c.read.count = c.send.count;
            const bool file = given(read_only[0]) || given(read_only[1]);
            // `run_sbus_read` looks at the port first, so a file given with it would be ignored
            // without a word.
            if (!c.read.port.empty() && file)
                throw UsageError("sbus --read takes --port PATH or a file, not both");
            if (c.read.port.empty() && !file)
                throw UsageError("sbus --read needs --port PATH, --input FILE or - (standard "
                                 "input)");
            // One source is certain by now, so an empty port means the input is a file or standard
            // input.
            if (!c.read.record.empty() && c.read.port.empty())
                throw UsageError("--record needs --port PATH: a file is a record already");
            return;
        }
        // The positional's name has no leading dash, so it is described by its value instead:
        // `sbus a.bin` is told that "a file to read (a.bin) needs --read".
        for (auto *option : read_only)
            if (given(option))
                throw UsageError((option->get_name()[0] == '-'
                                      ? option->get_name()
                                      : "a file to read (" + c.read.input + ")") +
                                 " needs --read");
        // The parser has already refused --port together with --hex, so past this test exactly one
        // of them is set.
        if (port->count() == 0 && hex->count() == 0)
            throw UsageError("sbus needs --port PATH, --hex or --read");
        if (c.values.empty())
            throw UsageError("sbus needs --values (16 values, or -) or --read");
        check_sbus_values(c.send, c.values);
    });
}

} // namespace

Command add_sbus_command(CLI::App &app)
{
    // The parser's options write into this object through references, so it lives on the heap at a
    // fixed address, and the returned function shares ownership to keep it alive until the command
    // has run.
    auto c = std::make_shared<SbusCommand>();
    auto *cmd = app.add_subcommand(
        "sbus", "Send SBUS frames (100000 baud, 8E2, start byte 0x0F) or print them; with "
                "--read, show the frames on a line");
    add_sbus(*cmd, *c);
    // `reading` is looked at when the function is called, after parsing; tested here, it would
    // still be false.
    return {cmd, [c] { return c->reading ? run_sbus_read(c->read) : run_sbus(c->send); }};
}

} // namespace tool
