// A raw serial port (or pseudo-terminal) behind a small interface: the one
// place in the tool that knows how the operating system drives a port.
#ifndef ZORVANE_TOOLS_SERIAL_PORT_HPP
#define ZORVANE_TOOLS_SERIAL_PORT_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors.hpp"

namespace tool {

enum class Parity { none, even };

struct LineSettings {
    unsigned baud = 115200;
    Parity parity = Parity::none;
    unsigned stop_bits = 1;
};

// Exclusive: nobody else may open the port while we hold it (an advisory
// lock, and TIOCEXCL on Linux). Shared: the simulator's own keeper of its
// pseudo-terminal, which hosts must still be able to open.
enum class Access { exclusive, shared };

// Losses the driver reports: Linux counts the bytes lost, Windows only flags
// that some were (ClearCommError's CE_OVERRUN and CE_RXOVER), so there the
// count is of the times the flags were seen.
struct Overruns {
    unsigned long count = 0;
    bool in_bytes = false;
};

// How long a write may wait for a link that takes nothing.
constexpr int WRITE_TIMEOUT_MS = 3000;

class SerialPort {
public:
    // Opens the port raw, 8 data bits, with the given baud rate (any rate),
    // parity and stop bits, and discards whatever input was waiting. Warns on
    // stderr when the driver sets another rate. Throws Failure with a
    // one-line reason ("PORT is in use", "cannot open PORT: ...").
    SerialPort(const std::string &path, const LineSettings &settings,
               Access access = Access::exclusive);
    // Waits (bounded) for written bytes to leave, then gives the port back
    // with the settings it had before.
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // Waits up to timeout_ms for bytes and reads up to `size` of them.
    // Returns 0 on timeout or when a signal arrives. Throws Failure when the
    // port has gone away.
    std::size_t read(std::uint8_t *data, std::size_t size, int timeout_ms);

    // Writes every byte and waits until they have left. Returns false, with
    // the rest unsent, when a stop request arrives meanwhile. Throws Failure
    // when the link takes nothing for WRITE_TIMEOUT_MS, or has gone away.
    bool write_all(const std::uint8_t *data, std::size_t size);

    // What the driver has lost to overruns since the port was opened, where
    // it keeps a record.
    std::optional<Overruns> overruns();

    const std::string &path() const { return path_; }

private:
    // What each system provides (serial_port_posix.cpp, serial_port_windows.cpp).
    // The write deadline, the stop check and the drain are serial_port.cpp's,
    // written once above them.

    // Writes what the link takes now (on Windows, within a short slice the
    // port's timeouts set); 0 when it took nothing. Throws Failure when the
    // write fails for another reason.
    std::size_t write_some(const std::uint8_t *data, std::size_t size);
    // Waits up to timeout_ms for room to write (on Windows write_some has
    // waited already).
    void wait_writable(int timeout_ms);
    // Whether written bytes are still waiting to leave; false where the
    // driver cannot say.
    bool output_queued() const;

    // Waits up to WRITE_TIMEOUT_MS for written bytes to leave. False when
    // they have not, or when a stop request beyond the first `stops_before`
    // arrives meanwhile.
    bool drain(unsigned stops_before) const;

    struct Os; // the platform's handle, and the settings to give back on close
    std::string path_;
    std::unique_ptr<Os> os_;
};

} // namespace tool

#endif
