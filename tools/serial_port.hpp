// A raw serial port (or pseudo-terminal) behind a small interface: the one
// place in the tool that knows about termios.
#ifndef ZORVANE_TOOLS_SERIAL_PORT_HPP
#define ZORVANE_TOOLS_SERIAL_PORT_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tool {

enum class Parity { none, even };

struct LineSettings {
    unsigned baud = 115200;
    Parity parity = Parity::none;
    unsigned stop_bits = 1;
};

// Raised with a one-line, human-readable message.
struct SerialError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SerialPort {
public:
    // Opens the port and sets it raw, 8 data bits, with the given baud rate
    // (any rate, through BOTHER), parity and stop bits.
    SerialPort(const std::string &path, const LineSettings &settings);
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // Waits up to timeout_ms for bytes and reads up to `size` of them.
    // Returns 0 on timeout or when interrupted by a signal. Throws when the
    // port has gone away.
    std::size_t read(std::uint8_t *data, std::size_t size, int timeout_ms);

    // Writes every byte and waits until they have been sent.
    void write_all(const std::uint8_t *data, std::size_t size);

    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace tool

#endif
