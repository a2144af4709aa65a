// zorvane sbus: SBUS frames to a serial port (100000 baud, 8E2) or as hex,
// from one set of channel values or from sets read line by line.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "zorvane.h"

#include "formats/hex.hpp"
#include "streams/line_reader.hpp"
#include "clock.hpp"
#include "commands/commands.hpp"
#include "streams/output.hpp"
#include "serial/serial_port.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

constexpr unsigned SBUS_BAUD = 100000;
constexpr std::uint8_t SBUS_START = 0x0F;
constexpr std::size_t SBUS_FRAME_SIZE = 25;
constexpr std::size_t CHANNELS = 16;

sbus_data channels_from(const std::vector<std::uint16_t> &values, bool raw)
{
    sbus_data channels{};
    if (raw) {
        for (std::size_t k = 0; k < CHANNELS; ++k)
            channels.channels[k] = values[k];
        return channels;
    }
    std_sbus_data standard{};
    for (std::size_t k = 0; k < CHANNELS; ++k)
        standard.channels[k] = values[k];
    convert_std_sbus_data(&channels, &standard);
    return channels;
}

// One line of input: 16 values, separated by spaces or commas.
std::vector<std::uint16_t> parse_set(const std::string &line, unsigned long number, bool raw,
                                     const std::string &name)
{
    std::string text = line;
    for (char &c : text)
        if (c == ',')
            c = ' ';
    std::istringstream words(text);
    std::vector<std::uint16_t> values;
    const unsigned long top = raw ? SBUS_RAW_MAX : SBUS_STANDARD_MAX;
    const std::string where = name + ", line " + std::to_string(number);
    for (std::string word; words >> word;) {
        try {
            values.push_back(static_cast<std::uint16_t>(parse_whole("a value", word, 0, top)));
        } catch (const UsageError &e) {
            throw Failure(where + ": " + e.what());
        }
    }
    if (values.size() != CHANNELS)
        throw Failure(where + ": expected 16 values, found " + std::to_string(values.size()));
    return values;
}

class Sender {
public:
    explicit Sender(const SbusOptions &options) : options_(options)
    {
        if (!options.hex)
            port_ = std::make_unique<SerialPort>(options.port,
                                                 LineSettings{SBUS_BAUD, Parity::even, 2});
    }

    // Sends (or prints) one frame of `channels`; false once stopped.
    bool send(const sbus_data &channels)
    {
        std::uint8_t frame[SBUS_FRAME_SIZE] = {SBUS_START};
        if (options_.v2)
            encode_sbus_data_v2(frame, &channels);
        else
            encode_sbus_data_v1(frame, &channels);
        ++sent_;
        if (!port_) {
            write_out(to_hex(frame, sizeof frame) + "\n");
            return true;
        }
        return port_->write_all(frame, sizeof frame);
    }

    bool done() const { return options_.count && sent_ >= *options_.count; }

    // When the next frame is due on the frame clock.
    Clock::time_point due() const { return due_; }

    // Starts the frame clock again: the next frame is due now.
    void restart() { due_ = Clock::now(); }

    // Moves the clock on by one period. Receivers find frames by the gap
    // between them, so slots missed while stalled are skipped, never sent
    // late in a burst.
    void advance()
    {
        const auto period = std::chrono::milliseconds(options_.period_ms);
        const auto now = Clock::now();
        due_ += period;
        if (due_ < now)
            due_ += (now - due_) / period * period + period;
    }

private:
    const SbusOptions &options_;
    std::unique_ptr<SerialPort> port_;
    unsigned long sent_ = 0;
    Clock::time_point due_ = Clock::now();
};

// A fixed set: to the port until stopped (or --count), as hex once (or
// --count times).
int send_fixed(const SbusOptions &options, Sender &sender)
{
    const sbus_data channels = channels_from(options.values, options.raw);
    const bool once = options.hex && !options.count;
    while (!sender.done()) {
        if (!options.hex && !sleep_until(sender.due()))
            break;
        if (stop_requested() || !sender.send(channels) || once)
            break;
        sender.advance();
    }
    flush_out();
    return 0;
}

// The sets of channel values on standard input, one per line (blank lines
// are skipped), read on a thread of their own.
class InputSets {
public:
    explicit InputSets(bool raw) : raw_(raw), lines_("-") {}

    // The next set, if one arrives by `until`. A line that is not a set is a
    // Failure naming its line.
    std::optional<sbus_data> next(Clock::time_point until)
    {
        std::string line;
        for (;;) {
            const auto got = lines_.next(line, until);
            ended_ = got == LineReader::Next::ended;
            if (got != LineReader::Next::line)
                return std::nullopt;
            ++number_;
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                return channels_from(parse_set(line, number_, raw_, lines_.name()), raw_);
        }
    }

    // Whether the input is over and every set has been taken.
    bool ended() const { return ended_; }

    const std::string &name() const { return lines_.name(); }

private:
    bool raw_;
    LineReader lines_;
    unsigned long number_ = 0;
    bool ended_ = false;
};

// Sets from standard input. As hex, one frame per set, printed as it comes.
// To a port, one frame every period whatever the input does: each set goes
// out at least once, in order (one new set per frame), and the latest keeps
// going out until the input ends, and once more after it.
int send_from_input(const SbusOptions &options, Sender &sender)
{
    constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);
    InputSets sets(options.raw);
    std::optional<sbus_data> latest;
    while (!stop_requested() && !sender.done() && !sets.ended()) {
        if (options.hex || !latest) { // nothing to repeat: wait for a set
            const auto set = sets.next(Clock::now() + WAIT_SLICE);
            if (!set)
                continue;
            if (!latest)
                sender.restart(); // the frame clock starts with the first set
            latest = set;
        } else {
            if (!sleep_until(sender.due()))
                break;
            if (const auto set = sets.next(Clock::now()))
                latest = set;
        }
        if (!sender.send(*latest))
            break;
        if (options.hex)
            flush_out();
        else
            sender.advance();
    }
    flush_out();
    if (!latest && !stop_requested())
        throw Failure(sets.name() + " held no set of channel values: nothing was sent");
    return 0;
}

} // namespace

int run_sbus(const SbusOptions &options)
{
    install_stop_handlers();
    Sender sender(options);
    return options.values.empty() ? send_from_input(options, sender) : send_fixed(options, sender);
}

} // namespace tool
