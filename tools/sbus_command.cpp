// zorvane sbus: SBUS frames to a serial port (100000 baud, 8E2) or as hex.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "common.hpp"
#include "serial_port.hpp"

namespace tool {

namespace {

// With a start bit, 8 data bits, parity and 2 stop bits, a byte takes 12 bits: a 25-byte frame is
// 300 bits, or 3 ms at this rate.
constexpr unsigned SBUS_BAUD = 100000;
constexpr std::uint8_t SBUS_START = 0x0F;

} // namespace

int run_sbus(const SbusOptions &options)
{
    sbus_data channels{};
    // Raw values go into the channels as given; the others pass through convert_std_sbus_data(),
    // which takes its destination first.
    if (options.raw) {
        for (std::size_t k = 0; k < 16; ++k)
            channels.channels[k] = static_cast<std::uint16_t>(options.values[k]);
    } else {
        std_sbus_data standard{};
        for (std::size_t k = 0; k < 16; ++k)
            standard.channels[k] = static_cast<std::uint16_t>(options.values[k]);
        convert_std_sbus_data(&channels, &standard);
    }

    std::unique_ptr<SerialPort> port;
    if (!options.hex)
        port = std::make_unique<SerialPort>(options.port, LineSettings{SBUS_BAUD, Parity::even, 2});
    install_stop_handlers();

    // Printing defaults to one frame; a port gets frames until stopped.
    const unsigned long count = options.count ? *options.count : (options.hex ? 1 : 0);
    const auto period = std::chrono::milliseconds(options.period_ms);
    auto next = std::chrono::steady_clock::now();
    std::uint8_t frame[25] = {SBUS_START};
    // A count of 0 means no limit.
    for (unsigned long n = 0; (count == 0 || n < count) && !stop_requested(); ++n) {
        if (options.v2)
            encode_sbus_data_v2(frame, &channels);
        else
            encode_sbus_data_v1(frame, &channels);
        if (port) {
            std::this_thread::sleep_until(next);
            port->write_all(frame, sizeof frame);
            // Counted from the last due time, not from now, so time spent writing does not add up:
            // with a 7 ms period frames are due at 0, 7 and 14 ms. After a late write,
            // sleep_until() returns at once until the schedule is caught up.
            next += period;
        } else {
            std::cout << to_hex(frame, sizeof frame) << '\n';
        }
    }
    return 0;
}

} // namespace tool
