// zorvane hid: HID input reports, parsed or refused: one from the command
// line, or a log of them, one per line.
#include <iostream>
#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "formats/hex.hpp"
#include "streams/input.hpp"
#include "commands/commands.hpp"
#include "zorvane.h"
#include "streams/output.hpp"

namespace tool {

namespace {

constexpr std::size_t HID_REPORT_LENGTH = 19;

std::string refusal(const Bytes &report, bool head_tested)
{
    if (report.size() != HID_REPORT_LENGTH)
        return "report refused: " + std::to_string(report.size()) + " bytes, a report has " +
               std::to_string(HID_REPORT_LENGTH);
    if (head_tested)
        return "report refused: first byte is " + to_hex(report.data(), 1) + ", not FA";
    return "report refused";
}

std::string shown(const char *label, const std::uint16_t *words, std::size_t n, bool json)
{
    if (json) {
        nlohmann::ordered_json j;
        j[label] = std::vector<std::uint16_t>(words, words + n);
        return j.dump() + "\n";
    }
    std::string out = std::string(label) + ":";
    for (std::size_t k = 0; k < n; ++k)
        out += " " + std::to_string(words[k]);
    return out + "\n";
}

// The parsed report as one line, or a Failure saying why it was refused.
std::string parsed(const HidOptions &options, const Bytes &report)
{
    // A length above 255 can never be a report; the parsers take 8 bits.
    const auto len = static_cast<std::uint8_t>(report.size() > 255 ? 0 : report.size());
    if (options.game_controller) {
        game_controller_state state{};
        if (!parse_hid_game_controller_device(&state, report.data(), len))
            throw Failure(refusal(report, false));
        return shown("fields", state.fields, 11, options.json);
    }
    port_values values{};
    if (!parse_hid_compatible_device(&values, report.data(), len))
        throw Failure(refusal(report, true));
    return shown("values", values.words, 7, options.json);
}

// One report per line; blank lines are skipped. Every line is tried: a
// refused one is reported with its line number, and the exit says so.
int parse_lines(const HidOptions &options, Input &in)
{
    std::string line;
    unsigned long number = 0, refused = 0;
    while (in.read_line(line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        try {
            write_out(parsed(options, parse_hex(line, "")));
        } catch (const Failure &e) {
            std::cerr << "zorvane: " << in.name() << ", line " << number << ": " << e.what()
                      << '\n';
            ++refused;
        }
    }
    flush_out();
    if (refused > 0)
        throw Failure(std::to_string(refused) + " of the reports in " + in.name() +
                      (refused == 1 ? " was" : " were") + " refused");
    return 0;
}

} // namespace

int run_hid(const HidOptions &options)
{
    if (!options.input.empty() || options.report == "-") {
        Input in(options.input.empty() ? "-" : options.input);
        return parse_lines(options, in);
    }
    Bytes report;
    try {
        report = parse_hex(options.report, "the report");
    } catch (const Failure &e) {
        throw UsageError(e.what()); // it came from the command line
    }
    write_out(parsed(options, report));
    flush_out();
    return 0;
}

} // namespace tool
