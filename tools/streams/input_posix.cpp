/*
 * Reads a command's input straight from a POSIX descriptor, retrying reads that a signal
 * interrupts unless a stop was requested. read() bypasses pending_, so bytes that read_line has
 * buffered are not seen by a direct read(), while wait() does look there before it polls.
 * make_raw() records the terminal's settings and the destructor puts them back.
 */
#include "streams/input.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "errors.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

bool names_stdin(const std::string &path) { return path.empty() || path == "-"; }

} // namespace

struct Input::Saved {
    termios settings;
};

Input::Input(const std::string &path)
    : name_(names_stdin(path) ? "standard input" : path), stdin_(names_stdin(path))
{
    fd_ = names_stdin(path) ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0)
        throw Failure("cannot open " + path + ": " + std::strerror(errno));
}

Input::~Input()
{
    // Has to come before the close, while fd_ still refers to the terminal.
    if (saved_)
        ::tcsetattr(fd_, TCSANOW, &saved_->settings);
    if (fd_ != STDIN_FILENO)
        ::close(fd_);
}

std::size_t Input::read(std::uint8_t *data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR && stop_requested())
            return 0; // stopped: as good as the end
        if (errno != EINTR)
            throw Failure("cannot read " + name_ + ": " + std::strerror(errno));
    }
}

bool Input::is_terminal() const { return ::isatty(fd_) == 1; }

bool Input::is_file() const
{
    struct stat info;
    return ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// Whether `fd` is the terminal the user types at (this process's own), as
// opposed to a port that only carries data.
bool is_controlling_terminal(int fd)
{
    const int own = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return false;
    struct stat a {
    }, b{};
    const bool same = ::fstat(own, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_rdev == b.st_rdev;
    ::close(own);
    return same;
}

} // namespace

void Input::make_raw()
{
    termios t{};
    if (saved_ || !is_terminal() || ::tcgetattr(fd_, &t) != 0)
        return;
    // Recorded before anything changes, so the destructor can restore it even if tcsetattr fails
    // below. Once set, it also stops a second call from saving the raw settings as the original
    // ones.
    saved_ = std::make_unique<Saved>(Saved{t});
    const bool keyboard = is_controlling_terminal(fd_);
    ::cfmakeraw(&t);
    if (keyboard)
        t.c_lflag |= ISIG; // Ctrl-C stops, as the user expects
    // A read then blocks until a byte arrives. With VMIN at 0 a quiet terminal would return 0,
    // which read_line takes as the end.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0)
        throw Failure("cannot set " + name_ + " raw: " + std::strerror(errno));
}

bool Input::wait(int timeout_ms)
{
    // A buffered line has already left the descriptor, so poll() could time out although read_line
    // would return at once. A partial line does not count.
    if (ended_ || pending_.find('\n') != std::string::npos)
        return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

} // namespace tool
