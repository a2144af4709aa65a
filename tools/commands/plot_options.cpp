// zorvane plot: its part of the command line.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"

namespace tool {

namespace {

void add_plot(CLI::App &cmd, PlotOptions &o)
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
               // Compares the tail without regard to case and wants at least one character before
               // it: "P.SVG" passes (its last four characters, from index 1, match ".svg"), while
               // ".svg" alone does not. `tail` must be given in lower case, since only the name's
               // side is lowered.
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
               // run_plot relies on this check: it tests only for .html and writes SVG for any
               // other name. A new format needs a change in both places.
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

} // namespace

Command add_plot_command(CLI::App &app)
{
    // Shared with the returned callback because add_plot's callbacks write through references to
    // it during the parse, after this function has returned.
    auto options = std::make_shared<PlotOptions>();
    auto *cmd =
        app.add_subcommand("plot", "Draw a recording or JSON lines as one self-contained SVG "
                                   "(-o NAME.svg), or as the web view's page (-o NAME.html)");
    add_plot(*cmd, *options);
    return {cmd, [options] { return run_plot(*options); }};
}

} // namespace tool
