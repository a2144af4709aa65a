// termios2 lets any baud rate be set (SBUS needs 100000), which the classic
// termios interface cannot; its header clashes with <termios.h>, so this file
// includes only the kernel's definitions and sets raw mode by hand.
#include "serial/serial_port.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "stop_signals/stop_signals.hpp"

namespace tool {

struct SerialPort::Os {
    int fd = -1;
    bool exclusive = false;
    termios2 saved;
};

namespace {

std::string reason(const std::string &what) { return what + ": " + std::strerror(errno); }

// A standard rate is set by its own code, as programs that know only those
// (Wine's serial layer among them) expect; any other through BOTHER.
tcflag_t speed_code(unsigned baud)
{
    static const struct {
        unsigned baud;
        tcflag_t code;
    } standard[] = {{50, B50},         {75, B75},         {110, B110},        {134, B134},
                    {150, B150},       {200, B200},       {300, B300},        {600, B600},
                    {1200, B1200},     {1800, B1800},     {2400, B2400},      {4800, B4800},
                    {9600, B9600},     {19200, B19200},   {38400, B38400},    {57600, B57600},
                    {115200, B115200}, {230400, B230400}, {460800, B460800},  {500000, B500000},
                    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
    for (const auto &s : standard)
        if (s.baud == baud)
            return s.code;
    return BOTHER;
}

void make_raw(termios2 &t, const LineSettings &s)
{
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CIBAUD cleared: the input runs at the output's rate, whatever an
    // earlier program left there.
    // CMSPAR would turn even parity into space parity; ADDRB (where the
    // kernel has it) would take the ninth bit for an address mark.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS |
                                        CBAUD | CIBAUD);
#ifdef ADDRB
    t.c_cflag &= ~static_cast<tcflag_t>(ADDRB);
#endif
    t.c_cflag |= CS8 | CREAD | CLOCAL | speed_code(s.baud);
    if (s.parity == Parity::even)
        t.c_cflag |= PARENB;
    if (s.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    t.c_ispeed = s.baud;
    t.c_ospeed = s.baud;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Some drivers round a rate they cannot make; say so rather than let the
// link misbehave quietly.
void check_rate(int fd, const std::string &path, unsigned wanted)
{
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) == 0 && t.c_ospeed != wanted)
        std::cerr << "zorvane: warning: " << path << " runs at " << t.c_ospeed << " baud, not "
                  << wanted << "\n";
}

} // namespace

SerialPort::SerialPort(const std::string &path, const LineSettings &settings, Access access)
    : path_(path), os_(std::make_unique<Os>())
{
    os_->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (os_->fd < 0)
        throw Failure(errno == EBUSY ? path + " is in use" : reason("cannot open " + path));
    auto fail = [this](const std::string &message) {
        ::close(os_->fd);
        os_->fd = -1;
        throw Failure(message);
    };
    if (access == Access::exclusive) {
        if (::flock(os_->fd, LOCK_EX | LOCK_NB) != 0)
            fail(errno == EWOULDBLOCK ? path + " is in use" : reason("cannot lock " + path));
        // TIOCEXCL also keeps out programs that take no lock (root excepted).
        os_->exclusive = ::ioctl(os_->fd, TIOCEXCL) == 0;
    }
    if (::ioctl(os_->fd, TCGETS2, &os_->saved) != 0)
        fail(reason(path + " is not a serial port"));
    termios2 t = os_->saved;
    make_raw(t, settings);
    if (::ioctl(os_->fd, TCSETS2, &t) != 0)
        fail(reason("cannot configure " + path));
    check_rate(os_->fd, path, settings.baud);
    ::ioctl(os_->fd, TCFLSH, TCIFLUSH); // input from before we came is stale
}

SerialPort::~SerialPort()
{
    if (os_->fd < 0)
        return;
    // close() itself would wait up to 30 s for a stuck transmitter; whatever
    // has not left by now is dropped instead.
    if (!drain(stop_request_count()))
        ::ioctl(os_->fd, TCFLSH, TCOFLUSH);
    ::ioctl(os_->fd, TCSETS2, &os_->saved);
    if (os_->exclusive)
        ::ioctl(os_->fd, TIOCNXCL);
    ::close(os_->fd);
}

std::size_t SerialPort::read(std::uint8_t *data, std::size_t size, int timeout_ms)
{
    pollfd p{os_->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR)
            return 0;
        throw Failure(reason("cannot wait for " + path_));
    }
    if (ready == 0)
        return 0;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN))
        throw Failure("port " + path_ + " went away");
    const ssize_t n = ::read(os_->fd, data, size);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        throw Failure(reason("port " + path_ + " went away"));
    }
    if (n == 0)
        throw Failure("port " + path_ + " went away");
    return static_cast<std::size_t>(n);
}

std::size_t SerialPort::write_some(const std::uint8_t *data, std::size_t size)
{
    const ssize_t n = ::write(os_->fd, data, size);
    if (n > 0)
        return static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR && errno != EAGAIN)
        throw Failure(reason("cannot write to " + path_));
    return 0;
}

void SerialPort::wait_writable(int timeout_ms)
{
    pollfd p{os_->fd, POLLOUT, 0};
    ::poll(&p, 1, timeout_ms);
}

bool SerialPort::output_queued() const
{
    int queued = 0;
    return ::ioctl(os_->fd, TIOCOUTQ, &queued) == 0 && queued != 0;
}

std::optional<Overruns> SerialPort::overruns()
{
    serial_icounter_struct counts{};
    if (::ioctl(os_->fd, TIOCGICOUNT, &counts) != 0)
        return std::nullopt; // pseudo-terminals and some adapters keep no counts
    return Overruns{static_cast<unsigned long>(counts.overrun) +
                        static_cast<unsigned long>(counts.buf_overrun),
                    true};
}

} // namespace tool
