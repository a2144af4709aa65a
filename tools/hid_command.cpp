// zorvane hid: one HID input report, parsed or refused.
#include <iostream>

#include "common.hpp"

namespace tool {

namespace {

constexpr std::size_t HID_REPORT_LENGTH = 19;

// Length is tested first, so the first byte is read only from a report of 19 bytes. `head_tested`
// tells whether the parser that refused looks at that byte; if not, no reason beyond the length is
// given.
std::string refusal(const std::vector<std::uint8_t> &report, bool head_tested)
{
    if (report.size() != HID_REPORT_LENGTH)
        return "report refused: " + std::to_string(report.size()) + " bytes, a report has " +
               std::to_string(HID_REPORT_LENGTH);
    if (head_tested)
        return "report refused: first byte is " + to_hex(report.data(), 1) + ", not FA";
    return "report refused";
}

// Reads n words from the pointer without a check, so the caller's count must match its array.
std::string joined(const std::uint16_t *words, std::size_t n)
{
    std::string out;
    for (std::size_t k = 0; k < n; ++k)
        out += (k ? " " : "") + std::to_string(words[k]);
    return out;
}

} // namespace

int run_hid(const std::string &game_controller_hex, const std::string &compatible_hex)
{
    const bool game = !game_controller_hex.empty();
    // The game controller text wins if both are given. Without the test below, 275 bytes would
    // narrow to 19, the length of a report; the refusal still names 275, as it takes the vector's
    // own size.
    const std::vector<std::uint8_t> report = parse_hex(game ? game_controller_hex : compatible_hex);
    // A length above 255 can never be a report; the parsers take 8 bits.
    const auto len = static_cast<std::uint8_t>(report.size() > 255 ? 0 : report.size());
    if (game) {
        game_controller_state state{};
        if (!parse_hid_game_controller_device(&state, report.data(), len))
            throw Failure(refusal(report, false));
        std::cout << "fields: " << joined(state.fields, 11) << '\n';
    } else {
        port_values values{};
        if (!parse_hid_compatible_device(&values, report.data(), len))
            throw Failure(refusal(report, true));
        std::cout << "values: " << joined(values.words, 7) << '\n';
    }
    return 0;
}

} // namespace tool
