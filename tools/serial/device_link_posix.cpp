/*
 * Creates a pseudo-terminal and plays the device on its master side, while a host opens the slave
 * by path(). The master is made non-blocking once the slave is held open, so read() and write() do
 * their waiting in poll(), within the caller's timeout. Timeouts and interrupted calls come back
 * as 0 bytes, but a write that fails otherwise throws.
 */
#include "serial/device_link.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "errors.hpp"
#include "serial/serial_port.hpp"

namespace tool {

namespace {

class PtyLink : public DeviceLink {
public:
    PtyLink()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw Failure(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        const char *name = ::ptsname(master_);
        if (!name)
            throw Failure(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
        // Copied at once, since ptsname() may return a static buffer that a later call overwrites.
        path_ = name;
        // A raw slave held open here keeps the terminal alive for hosts that
        // come and go, and never echoes what a host sends.
        keeper_ = std::make_unique<SerialPort>(path_, LineSettings{}, Access::shared);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }

    ~PtyLink() override
    {
        // The keeper's destructor drains the slave and restores its settings, so it must run while
        // the master is still open.
        keeper_.reset();
        ::close(master_);
    }

    std::size_t read(std::uint8_t *data, std::size_t size, int timeout_ms) override
    {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
            return 0;
        const ssize_t n = ::read(master_, data, size);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    std::size_t write(const std::uint8_t *data, std::size_t size, int timeout_ms) override
    {
        // Tries first and waits only when there is no room. A short write is returned as it is: if
        // 60 of 100 bytes fit, the result is 60 and the other 40 are left to the caller.
        ssize_t n = ::write(master_, data, size);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, timeout_ms) > 0)
                n = ::write(master_, data, size);
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw Failure(std::string("cannot write to the pseudo-terminal: ") +
                          std::strerror(errno));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    const std::string &path() const override { return path_; }

private:
    int master_ = -1;
    std::string path_;
    std::unique_ptr<SerialPort> keeper_;
};

} // namespace

std::unique_ptr<DeviceLink> open_pty_link() { return std::make_unique<PtyLink>(); }

} // namespace tool
