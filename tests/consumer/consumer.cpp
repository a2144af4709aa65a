// Calls the installed library from C++ and checks the bytes it writes.
#include <array>
#include <cstdint>
#include <cstdio>

#include <zorvane.h>

int main()
{
    std::array<std::uint8_t, 5> stop{};
    stop_upload_port_data(stop.data());
    if (stop != std::array<std::uint8_t, 5>{0xFA, 0xE4, 0x00, 0x00, 0x5F}) {
        std::fputs("c++ consumer: stop bytes differ\n", stderr);
        return 1;
    }
    // Zeroed because the conversion reads all 16 channels, not just the one checked.
    std_sbus_data standard{};
    standard.channels[0] = 600;
    sbus_data bus{};
    convert_std_sbus_data(&bus, &standard);
    // 600 * 1.706 is 1023.6 and the conversion truncates, so 1023 is expected where rounding would
    // give 1024.
    if (bus.channels[0] != 1023) {
        std::fputs("c++ consumer: scaling differs\n", stderr);
        return 1;
    }
    std::puts("c++ consumer: ok");
    return 0;
}
