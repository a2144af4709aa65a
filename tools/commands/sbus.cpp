// zorvane sbus: SBUS frames to a serial port (100000 baud, 8E2) or as hex,
// from one set of channel values or from sets read line by line.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "zorvane.h"

#include "formats/hex.hpp"
#include "streams/input.hpp"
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

// Sets from standard input, one per line. As hex, one frame per set. To a
// port, the latest set goes out at every frame period until the input ends.
int send_from_input(const SbusOptions &options, Sender &sender)
{
    constexpr int IDLE_WAIT_MS = 100;
    Input in("-");
    std::string line;
    unsigned long number = 0;
    std::optional<sbus_data> latest;
    while (!stop_requested() && !sender.done()) {
        const auto now = Clock::now();
        const bool frame_due = latest && !options.hex && now >= sender.due();
        const auto wait_ms =
            latest ? std::chrono::duration_cast<std::chrono::milliseconds>(sender.due() - now)
                             .count() +
                         1
                   : IDLE_WAIT_MS;
        if (frame_due) {
            if (!sender.send(*latest))
                break;
            sender.advance();
        } else if (options.hex || in.wait(static_cast<int>(wait_ms))) {
            if (!in.read_line(line))
                break;
            ++number;
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            latest = channels_from(parse_set(line, number, options.raw, in.name()), options.raw);
            if (options.hex && !sender.send(*latest))
                break;
        }
    }
    flush_out();
    if (!latest && !stop_requested())
        throw Failure(in.name() + " held no set of channel values: nothing was sent");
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
