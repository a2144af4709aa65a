// termios2 lets any baud rate be set (SBUS needs 100000), which the classic
// termios interface cannot; its header clashes with <termios.h>, so this file
// includes only the kernel's definitions and sets raw mode by hand.
#include "serial_port.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tool {

namespace {

// Reads errno, so it must run before any call that could change it.
std::string describe(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

void make_raw(termios2 &t, const LineSettings &s)
{
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CBAUD has to go before BOTHER is set: the rate is then taken from c_ispeed and c_ospeed as a
    // plain number, such as 100000, not from a fixed code. With PARODD cleared, PARENB alone means
    // even parity.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD);
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
    if (s.parity == Parity::even)
        t.c_cflag |= PARENB;
    if (s.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    t.c_ispeed = s.baud;
    t.c_ospeed = s.baud;
    // With both at zero a read never waits for bytes; the waiting is left to poll().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

} // namespace

SerialPort::SerialPort(const std::string &path, const LineSettings &settings) : path_(path)
{
    // O_NONBLOCK keeps open() from waiting for a carrier, and makes a full output queue show up as
    // EAGAIN in write_all.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw SerialError(describe("cannot open", path));
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) {
        // Built before close(), which may overwrite errno. The descriptor is closed by hand
        // because the destructor does not run when the constructor throws.
        const std::string message = describe("not a serial port:", path);
        ::close(fd_);
        throw SerialError(message);
    }
    make_raw(t, settings);
    if (::ioctl(fd_, TCSETS2, &t) != 0) {
        const std::string message = describe("cannot configure", path);
        ::close(fd_);
        throw SerialError(message);
    }
}

SerialPort::~SerialPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t SerialPort::read(std::uint8_t *data, std::size_t size, int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR)
            return 0;
        throw SerialError(describe("cannot wait for", path_));
    }
    if (ready == 0)
        return 0;
    // After a hang-up, bytes still queued are handed over first; the error waits until POLLIN is
    // gone.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN))
        throw SerialError("port " + path_ + " went away");
    const ssize_t n = ::read(fd_, data, size);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        throw SerialError(describe("port went away:", path_));
    }
    // poll() reported something to read, so zero bytes is taken as a hang-up, not as a quiet line.
    if (n == 0)
        throw SerialError("port " + path_ + " went away");
    return static_cast<std::size_t>(n);
}

void SerialPort::write_all(const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The output queue is full: wait up to 100 ms for room, then try again whatever poll()
            // returned.
            if (errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            throw SerialError(describe("cannot write to", path_));
        }
        // A write may take only part: if 10 of 25 bytes go, the next round starts at the eleventh
        // with 15 left.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::ioctl(fd_, TCSBRK, 1); // tcdrain: the bytes have left
}

} // namespace tool
