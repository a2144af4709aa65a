/*
 * Adapts SerialPort to DeviceLink, so a command playing the device can use a real port; the two
 * open functions differ only in their line settings.
 */
#include "serial/device_link.hpp"

#include "serial/serial_port.hpp"

namespace tool {

namespace {

class PortLink : public DeviceLink {
public:
    PortLink(const std::string &port, const LineSettings &settings) : port_(port, settings) {}

    std::size_t read(std::uint8_t *data, std::size_t size, int timeout_ms) override
    {
        return port_.read(data, size, timeout_ms);
    }

    // The port's own write waits (bounded) until the link has taken every byte.
    std::size_t write(const std::uint8_t *data, std::size_t size, int) override
    {
        // The caller's timeout is not used: WRITE_TIMEOUT_MS bounds each standstill instead. A
        // stop request gives 0 even if part of the data has already gone out.
        return port_.write_all(data, size) ? size : 0;
    }

    const std::string &path() const override { return port_.path(); }

private:
    SerialPort port_;
};

} // namespace

std::unique_ptr<DeviceLink> open_port_link(const std::string &port, unsigned baud)
{
    return std::make_unique<PortLink>(port, LineSettings{baud, Parity::none, 1});
}

std::unique_ptr<DeviceLink> open_sbus_port_link(const std::string &port)
{
    return std::make_unique<PortLink>(port, LineSettings{100000, Parity::even, 2});
}

} // namespace tool
