// zorvane: the host tool. Drives the library through its public header only.
#include <CLI/CLI.hpp>
#include <algorithm>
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

using tool::UsageError;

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

// The help shows what each option takes; which options exclude or need
// each other is said in the descriptions and the manual, not in a column of
// its own.
class Help : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option *option) const override
    {
        const std::string text = CLI::Formatter::make_option_opts(option);
        return text.substr(0, std::min(text.find(" Excludes:"), text.find(" Needs:")));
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
    // The commands, in the help's order; each adds its own options.
    std::vector<tool::Command> commands;
    const auto add = [&commands](tool::Command command) {
        if (command.app) // offered on this system
            commands.push_back(std::move(command));
    };
    add(tool::add_monitor_command(app));
    add(tool::add_simulate_command(app));
    add(tool::add_decode_command(app));
    add(tool::add_sbus_command(app));
    add(tool::add_hid_command(app));
    add(tool::add_replay_command(app));
    add(tool::add_plot_command(app));
    add(tool::add_listen_command(app));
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

    for (const auto &command : commands)
        if (*command.app)
            return command.run();
    throw UsageError("a command is required: " + command_list(app)); // (CLI11 requires one)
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
