// zorvane hid: HID input reports, parsed or refused: one from the command
// line, or a log of them, one per line of hex or 19 raw bytes each.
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

// The report bytes each game-controller field is taken from, in the record's
// order (r0 is the first byte; lo and hi are a byte's low and high nibble).
// The fields keep the header's one name, fields[N]; the report says nothing
// more about what they mean, so a person is shown where each comes from.
constexpr const char *GAME_CONTROLLER_SOURCES[] = {
    "r0,r1",     "r2,r3",     "r4,r5", "r6,r7lo", "r7hi,r8", "r9,r10lo",
    "r10hi,r11", "r12,r13lo", "r13hi", "r14,r15", "r16",
};
constexpr std::size_t FIELD_COUNT = sizeof(game_controller_state) / sizeof(std::uint16_t);
static_assert(sizeof GAME_CONTROLLER_SOURCES / sizeof *GAME_CONTROLLER_SOURCES == FIELD_COUNT,
              "the bytes of every field");

std::string refusal(const Bytes &report, bool head_tested)
{
    if (report.size() != HID_REPORT_LENGTH)
        return "report refused: " + std::to_string(report.size()) +
               (report.size() == 1 ? " byte" : " bytes") + ", a report has " +
               std::to_string(HID_REPORT_LENGTH);
    if (head_tested)
        return "report refused: first byte is " + to_hex(report.data(), 1) + ", not FA";
    return "report refused";
}

std::string shown_json(const char *label, const std::uint16_t *words, std::size_t n)
{
    nlohmann::ordered_json j;
    j[label] = std::vector<std::uint16_t>(words, words + n);
    return j.dump() + "\n";
}

// The fields: "field 0 (r0,r1)=513, field 1 (r2,r3)=1027, ..." or, as the
// record holds them, {"fields":[513,1027,...]}.
std::string shown_fields(const game_controller_state &state, bool json)
{
    if (json)
        return shown_json("fields", state.fields, FIELD_COUNT);
    std::string out;
    for (std::size_t k = 0; k < FIELD_COUNT; ++k)
        out += (k ? ", field " : "field ") + std::to_string(k) + " (" + GAME_CONTROLLER_SOURCES[k] +
               ")=" + std::to_string(state.fields[k]);
    return out + "\n";
}

std::string shown(const char *label, const std::uint16_t *words, std::size_t n, bool json)
{
    if (json)
        return shown_json(label, words, n);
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
        return shown_fields(state, options.json);
    }
    port_values values{};
    if (!parse_hid_compatible_device(&values, report.data(), len))
        throw Failure(refusal(report, true));
    return shown("values", values.words, 7, options.json);
}

// Prints one report, or says on stderr why it was refused (`where` it came
// from). Shown as it arrives: the input may be a live device.
bool show_report(const HidOptions &options, const Bytes &report, const std::string &where)
{
    try {
        write_out(parsed(options, report));
        flush_out();
        return true;
    } catch (const Failure &e) {
        std::cerr << "zorvane: " << where << ": " << e.what() << '\n';
        return false;
    }
}

void refused_fail(unsigned long refused, const Input &in)
{
    if (refused > 0)
        throw Failure(std::to_string(refused) + " of the reports in " + in.name() +
                      (refused == 1 ? " was" : " were") + " refused");
}

// Binary reports, 19 bytes each, back to back: a hidraw device gives one per
// read, a file or a pipe as they come. Bytes left over at the end that make
// no whole report are refused as one.
int parse_binary(const HidOptions &options, Input &in)
{
    Bytes report;
    std::uint8_t block[4096];
    unsigned long number = 0, refused = 0;
    for (std::size_t n; (n = in.read(block, sizeof block)) > 0;) {
        for (std::size_t k = 0; k < n; ++k) {
            report.push_back(block[k]);
            if (report.size() < HID_REPORT_LENGTH)
                continue;
            ++number;
            if (!show_report(options, report, in.name() + ", report " + std::to_string(number)))
                ++refused;
            report.clear();
        }
    }
    if (!report.empty()) {
        ++number;
        std::cerr << "zorvane: " << in.name() << ", report " << number << ": ends after "
                  << report.size() << (report.size() == 1 ? " byte" : " bytes") << ", a report has "
                  << HID_REPORT_LENGTH << "\n";
        ++refused;
    }
    refused_fail(refused, in);
    return 0;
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
        const std::string where = in.name() + ", line " + std::to_string(number);
        Bytes report;
        try {
            report = parse_hex(line, "");
        } catch (const Failure &e) {
            std::cerr << "zorvane: " << where << ": " << e.what() << '\n';
            ++refused;
            continue;
        }
        if (!show_report(options, report, where))
            ++refused;
    }
    refused_fail(refused, in);
    return 0;
}

} // namespace

int run_hid(const HidOptions &options)
{
    if (!options.input.empty() || options.report == "-") {
        Input in(options.input.empty() ? "-" : options.input);
        return options.binary ? parse_binary(options, in) : parse_lines(options, in);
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
