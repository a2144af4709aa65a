// The device's end of a link, for a command that plays the device (replay):
// a pseudo-terminal it creates, or a serial port (a null-modem cable, or one
// side of a virtual port pair).
#ifndef ZORVANE_TOOLS_DEVICE_LINK_HPP
#define ZORVANE_TOOLS_DEVICE_LINK_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tool {

class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // Waits up to timeout_ms for bytes; 0 on timeout or a stop request.
    virtual std::size_t read(std::uint8_t *data, std::size_t size, int timeout_ms) = 0;
    // Writes what the link takes within timeout_ms; how many bytes that was.
    virtual std::size_t write(const std::uint8_t *data, std::size_t size, int timeout_ms) = 0;
    // The path a host opens.
    virtual const std::string &path() const = 0;
};

// A new pseudo-terminal (device_link_posix.cpp); on Windows a Failure saying
// there are none (device_link_windows.cpp).
std::unique_ptr<DeviceLink> open_pty_link();

// A serial port, raw 8N1 at `baud` (device_link.cpp, over SerialPort).
std::unique_ptr<DeviceLink> open_port_link(const std::string &port, unsigned baud);

// A serial port at an SBUS line's 100000 baud, 8E2 (device_link.cpp).
std::unique_ptr<DeviceLink> open_sbus_port_link(const std::string &port);

} // namespace tool

#endif
