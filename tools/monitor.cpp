// zorvane monitor: the host side of an upload over a serial link.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "common.hpp"
#include "serial_port.hpp"

namespace tool {

namespace {

constexpr std::size_t MAX_CHUNK = 255;
constexpr int POLL_MS = 100;

using Clock = std::chrono::steady_clock;

// Returns false once nobody reads the output any more (a closed pipe).
bool print_update(const MonitorOptions &options, const port_values &values, const port_table &table)
{
    if (options.json)
        std::cout << records_json(values, table) << '\n';
    else
        std::cout << records_table(values, table) << '\n';
    std::cout.flush();
    return static_cast<bool>(std::cout);
}

} // namespace

int run_monitor(const MonitorOptions &options)
{
    SerialPort port(options.port, LineSettings{options.baud, Parity::none, 1});
    install_stop_handlers();
    // A reader that goes away (monitor | head) ends the upload like Ctrl-C:
    // the write fails instead of killing the process before the stop command.
    std::signal(SIGPIPE, SIG_IGN);

    std::uint8_t command[7];
    request_upload_port_data(command, options.param1, options.param2);
    port.write_all(command, sizeof command);

    port_values values{};
    port_table table{};
    unsigned long updates = 0;
    const auto deadline = options.seconds
                              ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*options.seconds))
                              : Clock::time_point::max();
    std::uint8_t chunk[MAX_CHUNK];
    while (!stop_requested() && !(options.count && updates >= *options.count)) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        int wait_ms = POLL_MS;
        if (options.seconds) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            wait_ms = static_cast<int>(left < POLL_MS ? left + 1 : POLL_MS);
        }
        const std::size_t n = port.read(chunk, sizeof chunk, wait_ms);
        if (n > 0 && parse_port_data(chunk, static_cast<std::uint8_t>(n), &values, &table)) {
            ++updates;
            if (!print_update(options, values, table))
                break;
        }
    }

    stop_upload_port_data(command);
    port.write_all(command, 5);
    return 0;
}

} // namespace tool
